/*
 * Opens a regular file, fixes its size at that moment and serves reads from any offset within it.
 * The descriptor belongs to the LocalFileSource that open() returns, and its destructor closes it.
 */
#include "common/byte_source.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"

namespace kelvamoor {

Result<std::unique_ptr<LocalFileSource>> LocalFileSource::open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno);

    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail_os(err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail_os(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("safetensors: " + escape_controls(path) + " не является обычным файлом");
    }
    return std::unique_ptr<LocalFileSource>(new LocalFileSource(path, fd, static_cast<uint64_t>(st.st_size)));
}

LocalFileSource::~LocalFileSource() { ::close(fd_); }

Status LocalFileSource::read_at(uint64_t offset, std::span<uint8_t> dst) const {
    // Comparing with the remainder avoids the overflow that offset + dst.size() could have; the
    // first test keeps the subtraction from wrapping.
    if (offset > size_ || dst.size() > size_ - offset) {
        return fail("чтение за концом файла " + escape_controls(path_));
    }
    size_t done = 0;
    while (done < dst.size()) {
        // pread leaves the file position alone, so threads can share the descriptor. It may return
        // fewer bytes than asked, hence the loop.
        ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail_os(errno);
        }
        // The size was taken at open; running short means the file shrank since.
        if (n == 0) return fail("файл " + escape_controls(path_) + " изменился во время конвертации");
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace kelvamoor

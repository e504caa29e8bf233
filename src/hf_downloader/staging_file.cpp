/*
 * Gathers a download's bytes in a hidden file in the target's directory and renames it to the
 * target at the end. Opening comes first, since it sets the path and the descriptor that the other
 * calls work on; it settles on either the shared staging name, held by a lock, or a private
 * temporary file. The lock lasts as long as the descriptor, which is closed by the final rename
 * step or else by the destructor.
 */
#include "hf_downloader/staging_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/fs.h"

namespace kelvamoor {

namespace {

// Room left in a file name for the staging prefix and suffixes.
constexpr size_t kMaxStagingStem = 200;
constexpr uint64_t kReadPiece = uint64_t{1} << 20;

std::string staging_stem(const std::string& target) {
    std::string stem = last_component(target);
    if (stem.size() > kMaxStagingStem) {
        // Long names that share a beginning must not share a staging file.
        uint64_t h = 1469598103934665603ULL;
        for (unsigned char c : stem) h = (h ^ c) * 1099511628211ULL;
        // The hash must have read the whole name before this cut. 183 bytes, a dash and 16 hex
        // digits make 200 again, so even with the dot and both suffixes the name has 226 bytes,
        // under the usual limit of 255.
        stem.resize(kMaxStagingStem - 17);
        static constexpr char kDigits[] = "0123456789abcdef";
        stem += '-';
        for (int i = 60; i >= 0; i -= 4) stem += kDigits[(h >> i) & 15];
    }
    return stem;
}

}  // namespace

std::string staging_path(const std::string& target) {
    std::string name = ".";
    name += staging_stem(target);
    name += ".kelvamoor-partial";
    return path_join(path_parent(target).value_or(""), name);
}

std::string staging_record_path(const std::string& target) { return staging_path(target) + ".ranges"; }

StagingFile::~StagingFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status StagingFile::open() {
    path_ = staging_path(target_);
    // Without O_TRUNC, bytes from an earlier run survive the opening, and a file locked by another
    // run is not emptied.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail_os(errno);
    // The name is compared only once the lock is held: checked earlier, the file could still be
    // renamed between the check and the lock.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && path_names_open_file()) return {};
    ::close(fd_);
    std::string name = ".";
    name += staging_stem(target_);
    name += ".kelvamoor-XXXXXX";
    path_ = path_join(path_parent(target_).value_or(""), name);
    fd_ = make_temp_file(path_);
    if (fd_ < 0) return fail_os(errno);
    // Gives the private file the mode a plain open() would: a umask of 022 leaves 0644.
    if (::fchmod(fd_, 0666 & ~process_umask()) != 0) {
        const int err = errno;
        ::unlink(path_.c_str());
        return fail_os(err);
    }
    private_ = true;
    return {};
}

bool StagingFile::path_names_open_file() const {
    struct stat held{}, named{};
    return ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

Result<uint64_t> StagingFile::size() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail_os(errno);
    return static_cast<uint64_t>(st.st_size);
}

Status StagingFile::cut(uint64_t size) {
    auto now = this->size();
    if (!now) return std::unexpected(now.error());
    if (*now != size && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail_os(errno);
    return {};
}

Status StagingFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) { return write_all(fd_, bytes, offset); }

Status StagingFile::read_back(uint64_t from, uint64_t to,
                              const std::function<void(std::span<const uint8_t>)>& feed) const {
    std::vector<uint8_t> buf(static_cast<size_t>(std::min(to - from, kReadPiece)));
    while (from < to) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, buf.size()));
        const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        // The file ends before `to`. Without this error the loop would never advance.
        if (n == 0) return fail_os(EIO);
        // The buffer is reused for the next piece, so the span is valid only during this call.
        feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
        from += static_cast<uint64_t>(n);
    }
    return {};
}

Status StagingFile::name_as_target() {
    if (::rename(path_.c_str(), target_.c_str()) != 0) return fail_os(errno);
    const int fd = fd_;
    // Cleared before the close, so that the destructor cannot close the same number again, which
    // by then may belong to another file.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        // The bytes may not all have got there: the file keeps no name.
        const int err = errno;
        ::unlink(target_.c_str());
        return fail_os(err);
    }
    return {};
}

void StagingFile::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace kelvamoor

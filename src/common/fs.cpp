/*
 * Wraps path handling and POSIX file calls for the rest of the program. The path functions work on
 * text alone and never touch the disk, while the others turn errno into a failure result or, in
 * the simple queries, into false. Calls interrupted by a signal are repeated where files are
 * opened, read or written. Descriptors opened here are closed on every way out, except the one
 * make_temp_file hands to its caller.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/text.h"

namespace kelvamoor {

std::string path_join(std::string_view dir, std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    // An empty name therefore leaves a trailing slash: "a" and "" give "a/".
    if (out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::optional<std::string> path_parent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // Nothing before the slash means it was the leading one, so the parent of "/x" is "/".
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

// Unlike path_parent, this does not drop trailing slashes: "a/b/" gives an empty string.
std::string last_component(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool has_unsafe_path_part(std::string_view name) {
    if (!name.empty() && name.front() == '/') return true;
    if (name.find('\0') != std::string_view::npos) return true;
    size_t pos = 0;
    // Checks whole components, so "a/.." is refused and "a..b" is not. The bound includes
    // name.size() so that an empty last component ends the loop normally.
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string_view::npos) slash = name.size();
        if (name.substr(pos, slash - pos) == "..") return true;
        pos = slash + 1;
    }
    return false;
}

mode_t process_umask() {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned mask;
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                std::fclose(f);
                return static_cast<mode_t>(mask);
            }
        }
        std::fclose(f);
    }
    // umask() reports the old mask only by setting a new one, so it is put back at once. The
    // change affects the whole process, which is why this is the fallback.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

int make_temp_file(std::string& tmpl) {
    // mkostemp fills in the name in place and needs a terminating NUL. Working on a copy leaves
    // the template unchanged on failure.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) tmpl.assign(buf.data());
    return fd;
}

// Largest single write. The page cache takes a big write as big folios,
// whose allocation costs far more and varies widely on virtual machines;
// writes of this size run as fast and steadily as the kernel's own copy.
constexpr size_t kWriteSlice = size_t{128} << 10;

Status write_all(int fd, std::span<const uint8_t> bytes, std::optional<uint64_t> offset) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        const size_t k = std::min(n, kWriteSlice);
        ssize_t w;
        if (offset) {
            // Checked before the cast, so that neither the offset nor the end of this slice passes
            // what off_t can hold.
            if (*offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - k) return fail_os(EFBIG);
            w = ::pwrite(fd, p, k, static_cast<off_t>(*offset));
        } else {
            w = ::write(fd, p, k);
        }
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        // Without this stop, a write that makes no progress would repeat forever.
        if (w == 0) return fail("failed to write whole buffer");
        p += w;
        n -= static_cast<size_t>(w);
        if (offset) *offset += static_cast<uint64_t>(w);
    }
    return {};
}

bool is_regular_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries the folder itself first and climbs only when an ancestor is missing. For "a/b/c" with
// nothing there, the calls descend to "a", create it, and then make "b" and "c" as they return.
Status create_dirs(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == EEXIST || err == EISDIR) {
        if (is_directory(path)) return {};
        return fail_os(EEXIST);
    }
    if (err != ENOENT) {
        // Some systems report another error, such as a read-only file system, even for a folder
        // that exists, so its presence decides.
        if (is_directory(path)) return {};
        return fail_os(err);
    }
    auto parent = path_parent(path);
    if (!parent || parent->empty() || *parent == path) return fail_os(err);
    if (auto st = create_dirs(*parent); !st) return st;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
    // Another process may have created the folder since the first attempt.
    if (is_directory(path)) return {};
    return fail_os(err);
}

Result<std::string> read_text_file(const std::string& path) {
    // Non-blocking open, so a pipe under a model file's name cannot hang
    // the run; only plain files are read.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno);
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail_os(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail_os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // The size is only a hint for the allocation; the loop reads until end of file, so a file that
    // grows meanwhile is still read on.
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail_os(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a multi-byte character may be split between two reads.
    if (!is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
    return out;
}

}  // namespace kelvamoor

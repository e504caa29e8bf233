#include "output_file/output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace kelvamoor {

namespace {

constexpr size_t kBufferSize = 1 << 20;

// The staging file to remove if the process is interrupted.
char g_cleanup_path[PATH_MAX + 1];
volatile sig_atomic_t g_cleanup_armed = 0;

extern "C" void remove_staging_and_reraise(int sig) {
    if (g_cleanup_armed) ::unlink(g_cleanup_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void arm_cleanup(const std::string& path) {
    static bool installed = false;
    if (path.size() > PATH_MAX) return;
    g_cleanup_armed = 0;
    std::memcpy(g_cleanup_path, path.c_str(), path.size() + 1);
    g_cleanup_armed = 1;
    if (!installed) {
        installed = true;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            struct sigaction old{};
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            struct sigaction sa{};
            sa.sa_handler = remove_staging_and_reraise;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, nullptr);
        }
    }
}

void disarm_cleanup() { g_cleanup_armed = 0; }

// Links followed before a chain counts as a loop, as many as the system
// follows in one path.
constexpr int kMaxLinkHops = 40;

// The path a chain of symbolic links at `path` ends in: the first path on
// it that is not a link (it need not exist). A link's relative content is
// taken from the link's own folder. Nothing when a link cannot be read or
// the chain does not end.
std::optional<std::string> final_target(std::string path) {
    struct stat first{};
    if (::lstat(path.c_str(), &first) != 0 || !S_ISLNK(first.st_mode)) return path;
    // Only a chain the system would follow for this process: it refuses,
    // for one, a link another user left in a shared folder. What it
    // refuses is left to opening the path, which reports it.
    int probe = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (probe >= 0) ::close(probe);
    else if (errno != ENOENT) return std::nullopt;
    for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string content(PATH_MAX + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), content.data(), content.size());
        if (n <= 0 || static_cast<size_t>(n) >= content.size()) return std::nullopt;
        content.resize(static_cast<size_t>(n));
        path = path_join(path_parent(path).value_or(""), content);
    }
    return std::nullopt;
}

// A name a file can be staged beside.
bool plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// The hidden staging name for `path` in its own folder.
std::string hidden_template(const std::string& path) {
    std::string dir = path_parent(path).value_or("");
    std::string name = ".";
    name.append(last_component(path)).append(".kelvamoor-XXXXXX");
    return path_join(dir.empty() ? "." : dir, name);
}

// How long a staging file nobody holds is left alone after its last
// change: its maker may have made it a moment ago and not hold it yet.
constexpr time_t kStaleAfterSeconds = 2;

// Takes away the staging files of earlier runs to `target` that no run
// holds any more (a run killed with -9 leaves its own), besides `own`.
void reclaim_stale_stages(const std::string& target, const std::string& own) {
    const std::optional<std::string> parent = path_parent(target);
    const std::string dir = parent && !parent->empty() ? *parent : std::string(".");
    // Appended, not summed: GCC 12 misreads the sum as an overlapping copy.
    std::string prefix = ".";
    prefix.append(last_component(target)).append(".kelvamoor-");
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            // mkstemp's six characters, nothing else.
            if (name.starts_with(prefix) && name.size() == prefix.size() + 6) names.emplace_back(name);
        }
        ::closedir(d);
    }
    const time_t now = ::time(nullptr);
    for (const std::string& name : names) {
        const std::string path = path_join(dir, name);
        struct stat st{};
        if (path == own || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtime < kStaleAfterSeconds) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held{};
        // Held by nobody, and still the file of that name.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_ino == st.st_ino &&
            held.st_dev == st.st_dev) {
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
}

int open_for_writing(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

Result<OutputFile> OutputFile::create(const std::string& out_path, const std::vector<std::string>& temp_dirs) {
    OutputFile f;
    f.out_path_ = out_path;
    f.buf_.reserve(kBufferSize);

    // Stage beside the file the path leads to (through any symbolic links)
    // only when that is absent or a plain file, so a rename onto it gives
    // exactly what writing through the path would have given.
    std::optional<std::string> target;
    if (plain_name(last_component(out_path))) target = final_target(out_path);
    bool beside = false, existing = false;
    mode_t mode = 0;
    if (target && plain_name(last_component(*target))) {
        struct stat st{};
        if (::lstat(target->c_str(), &st) == 0) {
            beside = existing = S_ISREG(st.st_mode);
            mode = st.st_mode & 07777;
        } else {
            beside = errno == ENOENT;
            mode = 0666 & ~process_umask();
        }
    }
    if (beside) {
        std::string tmpl = hidden_template(*target);
        int fd = make_temp_file(tmpl);
        if (fd >= 0) {
            if (::fchmod(fd, mode) != 0) {
                ::close(fd);
                ::unlink(tmpl.c_str());
            } else {
                // Held while this run lasts, so that no later run takes it
                // for one an earlier run left behind.
                (void)::flock(fd, LOCK_EX | LOCK_NB);
                f.fd_ = fd;
                f.staging_path_ = tmpl;
                f.target_path_ = *target;
                f.route_ = Route::Rename;
                reclaim_stale_stages(*target, tmpl);
            }
        }
    }

    // Otherwise staged away from the output, to be copied at commit: in the
    // temporary folders, then in the output's own folder.
    int first_error = 0;
    if (f.fd_ < 0) {
        std::vector<std::string> tmpls;
        for (const std::string& dir : temp_dirs) tmpls.push_back(path_join(dir, "kelvamoor-XXXXXX"));
        if (plain_name(last_component(out_path))) tmpls.push_back(hidden_template(out_path));
        for (std::string& tmpl : tmpls) {
            int fd = make_temp_file(tmpl);
            if (fd >= 0) {
                f.fd_ = fd;
                f.staging_path_ = tmpl;
                f.route_ = Route::Copy;
                break;
            }
            if (first_error == 0) first_error = errno;
        }
    }

    if (f.fd_ < 0) {
        // An existing file is never written in place: a failed run would
        // leave it damaged.
        if (existing) return fail_os(first_error);
        // Nothing to stage in: the output (a device, a pipe) is opened now
        // and written straight, in file order. A failure to open it is
        // reported at commit, when writing to it would have failed.
        f.route_ = Route::Straight;
        f.fd_ = open_for_writing(out_path, O_CREAT | O_TRUNC);
        if (f.fd_ < 0) f.latch(os_error(errno));
        return f;
    }
    arm_cleanup(f.staging_path_);
    return f;
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : out_path_(std::move(o.out_path_)),
      target_path_(std::move(o.target_path_)),
      staging_path_(std::move(o.staging_path_)),
      fd_(o.fd_),
      route_(o.route_),
      buf_(std::move(o.buf_)),
      put_out_(o.put_out_),
      pending_(std::move(o.pending_)),
      error_(std::move(o.error_)),
      failed_(o.failed_.load()) {
    o.fd_ = -1;
    o.staging_path_.clear();
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!staging_path_.empty()) {
        ::unlink(staging_path_.c_str());
        staging_path_.clear();
        disarm_cleanup();
    }
}

void OutputFile::latch(RunError err) {
    std::lock_guard lock(error_mutex_);
    if (!failed_.load(std::memory_order_relaxed)) {
        error_ = std::move(err.message);
        failed_.store(true, std::memory_order_release);
    }
}

Status OutputFile::status() const {
    // error_ is set before failed_ and never changes afterwards.
    if (failed()) return fail(error_);
    return {};
}

void OutputFile::flush_buffer() {
    if (buf_.empty()) return;
    auto st = write_all(fd_, buf_);
    put_out_ += buf_.size();
    buf_.clear();
    if (!st) latch(st.error());
}

void OutputFile::flush() {
    if (!failed()) flush_buffer();
}

void OutputFile::reserve(uint64_t size) {
    if (failed()) return;
    if (route_ == Route::Straight) return;  // not a file of our own
    if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return;
    int r;
    do {
        r = ::fallocate(fd_, 0, 0, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) latch(os_error(errno));
}

void OutputFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    if (route_ == Route::Straight) return write_in_order(offset, bytes);
    if (failed()) return;
    if (auto st = write_all(fd_, bytes, offset); !st) latch(st.error());
}

void OutputFile::write_in_order(uint64_t offset, std::span<const uint8_t> bytes) {
    // A stream takes bytes only at its end: a piece that comes early waits
    // until everything before it is out.
    std::lock_guard lock(order_mutex_);
    if (failed() || bytes.empty()) return;
    if (offset != put_out_) {
        pending_.emplace(offset, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        return;
    }
    if (auto st = write_all(fd_, bytes); !st) return latch(st.error());
    put_out_ += bytes.size();
    while (!pending_.empty() && pending_.begin()->first == put_out_) {
        auto piece = pending_.extract(pending_.begin());
        if (auto st = write_all(fd_, piece.mapped()); !st) return latch(st.error());
        put_out_ += piece.mapped().size();
    }
}

void OutputFile::write(std::span<const uint8_t> bytes) {
    if (failed()) return;
    if (buf_.size() + bytes.size() <= kBufferSize) {
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
        return;
    }
    flush_buffer();
    if (failed()) return;
    if (bytes.size() >= kBufferSize) {
        auto st = write_all(fd_, bytes);
        put_out_ += bytes.size();
        if (!st) latch(st.error());
        return;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Status OutputFile::commit() {
    if (auto st = status(); !st) {
        discard();
        return st;
    }
    if (fd_ < 0) return fail("внутренняя ошибка: выходной файл уже закрыт");
    flush_buffer();
    if (auto st = status(); !st) {
        discard();
        return st;
    }
    if (route_ == Route::Straight) {
        Status result;
        if (!pending_.empty()) result = fail("внутренняя ошибка: в выходной файл записано не всё");
        if (::close(fd_) != 0 && result && errno != EINTR) result = fail_os(errno);
        fd_ = -1;
        return result;
    }
    if (route_ == Route::Rename) {
        // Replacing the file must not do what writing into it could not:
        // an existing file that cannot be opened for writing stays as it is.
        int existing = open_for_writing(target_path_, O_NONBLOCK | O_NOCTTY);
        if (existing >= 0) {
            ::close(existing);
        } else if (errno != ENOENT) {
            int err = errno;
            discard();
            return fail_os(err);
        }
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            int err = errno;
            discard();
            return fail_os(err);
        }
        if (::rename(staging_path_.c_str(), target_path_.c_str()) != 0) {
            int err = errno;
            discard();
            return fail_os(err);
        }
        staging_path_.clear();
        disarm_cleanup();
        return {};
    }

    // Copy the staged bytes to the output, opened only now.
    int out = open_for_writing(out_path_, O_CREAT | O_TRUNC);
    if (out < 0) {
        int err = errno;
        discard();
        return fail_os(err);
    }
    Status result;
    if (::lseek(fd_, 0, SEEK_SET) != 0) result = fail_os(errno);
    std::vector<uint8_t> chunk(kBufferSize);
    while (result) {
        ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            result = fail_os(errno);
            break;
        }
        if (n == 0) break;
        result = write_all(out, std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)));
    }
    if (::close(out) != 0 && result && errno != EINTR) result = fail_os(errno);
    discard();
    return result;
}

}  // namespace kelvamoor

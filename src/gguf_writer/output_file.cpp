/*
 * Collects output in a staging file and puts it at the requested path only on commit. The staging
 * file sits beside the output when a rename can finish the job, otherwise in the temporary
 * directory, from where commit copies it. Sequential writes go through a buffer and positioned
 * ones straight to the descriptor; the first failure is latched, later writes then do nothing, and
 * commit reports it. An object dropped without a commit removes its staging file.
 */
#include "gguf_writer/output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace kelvamoor {

namespace {

constexpr size_t kBufferSize = 1 << 20;

// The staging file to remove if the process is interrupted.
char g_cleanup_path[PATH_MAX + 1];
volatile sig_atomic_t g_cleanup_armed = 0;

// Calls only functions allowed in a signal handler. The signal stays blocked until the handler
// returns; the raised one then takes the default action, so the parent process sees a death by
// that signal.
extern "C" void remove_staging_and_reraise(int sig) {
    if (g_cleanup_armed) ::unlink(g_cleanup_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void arm_cleanup(const std::string& path) {
    static bool installed = false;
    if (path.size() > PATH_MAX) return;
    // The flag goes down before the path is overwritten and up afterwards, to keep the handler
    // from unlinking a half-copied name.
    g_cleanup_armed = 0;
    std::memcpy(g_cleanup_path, path.c_str(), path.size() + 1);
    g_cleanup_armed = 1;
    if (!installed) {
        installed = true;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            struct sigaction old{};
            // A signal ignored at start stays ignored, as SIGHUP is under nohup.
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            struct sigaction sa{};
            sa.sa_handler = remove_staging_and_reraise;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, nullptr);
        }
    }
}

void disarm_cleanup() { g_cleanup_armed = 0; }

}  // namespace

Result<OutputFile> OutputFile::create(const std::string& out_path) {
    OutputFile f;
    f.out_path_ = out_path;
    f.buf_.reserve(kBufferSize);

    // Stage beside the output only when it is absent or a plain file, so a
    // rename gives exactly what writing to the path would have given.
    std::string base = last_component(out_path);
    bool beside = !base.empty() && base != "." && base != "..";
    mode_t mode = 0;
    if (beside) {
        struct stat st{};
        // lstat does not follow links, so a symbolic link counts as no plain file and is later
        // written through instead of being replaced.
        if (::lstat(out_path.c_str(), &st) == 0) {
            beside = S_ISREG(st.st_mode);
            mode = st.st_mode & 07777;
        } else {
            beside = errno == ENOENT;
            // The mode a plain open would give: with umask 022, 0644.
            mode = 0666 & ~process_umask();
        }
    }
    if (beside) {
        std::string parent = path_parent(out_path).value_or("");
        std::string tmpl = path_join(parent.empty() ? "." : parent, "." + base + ".kelvamoor-XXXXXX");
        int fd = make_temp_file(tmpl);
        if (fd >= 0) {
            if (::fchmod(fd, mode) != 0) {
                ::close(fd);
                ::unlink(tmpl.c_str());
            } else {
                f.fd_ = fd;
                f.staging_path_ = tmpl;
                f.staged_beside_ = true;
            }
        }
    }
    // Also reached when staging beside the output failed, for instance in a directory that allows
    // no new files.
    if (f.fd_ < 0) {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
        std::string tmpl = path_join(dir, "kelvamoor-XXXXXX");
        int fd = make_temp_file(tmpl);
        if (fd < 0) return fail_os(errno);
        f.fd_ = fd;
        f.staging_path_ = tmpl;
    }
    arm_cleanup(f.staging_path_);
    return f;
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : out_path_(std::move(o.out_path_)),
      staging_path_(std::move(o.staging_path_)),
      fd_(o.fd_),
      staged_beside_(o.staged_beside_),
      buf_(std::move(o.buf_)),
      error_(std::move(o.error_)),
      failed_(o.failed_.load()) {
    // The source gives up descriptor and path, or its destructor would delete the file the new
    // object is writing. The mutex is not moved, so no other thread may be using the source.
    o.fd_ = -1;
    o.staging_path_.clear();
}

OutputFile::~OutputFile() { discard(); }

// Can be called repeatedly, since both members are reset. After a successful rename the path is
// empty and nothing is unlinked.
void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!staging_path_.empty()) {
        ::unlink(staging_path_.c_str());
        staging_path_.clear();
        disarm_cleanup();
    }
}

// The first failure wins. Only its message is kept, so status() reports it with the kind Other.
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
    buf_.clear();
    if (!st) latch(st.error());
}

void OutputFile::flush() {
    if (!failed()) flush_buffer();
}

void OutputFile::reserve(uint64_t size) {
    if (failed()) return;
    // fallocate rejects a zero length, and a size beyond off_t cannot be passed to it.
    if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return;
    int r;
    do {
        r = ::fallocate(fd_, 0, 0, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    // These codes mean that preallocation is not available here, so writing goes on without it;
    // others, such as a full disk, are latched before any data is written.
    if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) latch(os_error(errno));
}

// Bypasses the buffer: bytes still held from write() reach the file after these unless flush()
// comes first.
void OutputFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    if (failed()) return;
    if (auto st = write_all(fd_, bytes, offset); !st) latch(st.error());
}

void OutputFile::write(std::span<const uint8_t> bytes) {
    if (failed()) return;
    if (buf_.size() + bytes.size() <= kBufferSize) {
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
        return;
    }
    // Earlier bytes go out first to keep the order. With 700,000 buffered and 400,000 arriving,
    // the 1,048,576 limit is passed: the buffer is flushed, then takes the new bytes.
    flush_buffer();
    if (failed()) return;
    if (bytes.size() >= kBufferSize) {
        if (auto st = write_all(fd_, bytes); !st) latch(st.error());
        return;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Status OutputFile::commit() {
    if (fd_ < 0) return fail("внутренняя ошибка: выходной файл уже закрыт");
    flush();
    if (auto st = status(); !st) {
        discard();
        return st;
    }
    if (staged_beside_) {
        int fd = fd_;
        // Cleared before closing so that discard() cannot close the number a second time.
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            int err = errno;
            discard();
            return fail_os(err);
        }
        // The rename replaces the output in one step, so a reader finds the old file or the
        // complete new one.
        if (::rename(staging_path_.c_str(), out_path_.c_str()) != 0) {
            int err = errno;
            discard();
            return fail_os(err);
        }
        staging_path_.clear();
        disarm_cleanup();
        return {};
    }

    // Copy the staged bytes to the output, opened only now.
    int out;
    do {
        // O_TRUNC empties an existing output, so it must come after the staged writes are known to
        // have succeeded.
        out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (out < 0 && errno == EINTR);
    if (out < 0) {
        int err = errno;
        discard();
        return fail_os(err);
    }
    Status result;
    // Sequential writes left the position at their end; reading starts from the beginning.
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
    // Closing can report a delayed write error, but must not replace an earlier one.
    if (::close(out) != 0 && result && errno != EINTR) result = fail_os(errno);
    discard();
    return result;
}

}  // namespace kelvamoor

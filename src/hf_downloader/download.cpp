#include "hf_downloader/download.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/fs.h"
#include "hf_downloader/resume_record.h"
#include "hf_downloader/sha256.h"

namespace kelvamoor {

namespace {

constexpr uint64_t kMiB = 1 << 20;
// Room left in a file name for the staging prefix and suffixes.
constexpr size_t kMaxStagingStem = 200;
// The record of a partial file is brought up to date this often.
constexpr auto kRecordInterval = std::chrono::seconds(1);
// The hasher follows the bytes that have arrived in order in steps of this size.
constexpr uint64_t kHashStep = 8 * kMiB;

// Replaces `path` with `text` in one step: a killed process leaves the
// old or the new record, never half of one. Nothing is forced to disk: after
// a power loss a record may name bytes that never got there, which the
// SHA-256 check (announced for every large file) then refuses.
bool write_small_file(const std::string& path, const std::string& text) {
    std::string tmp = path + ".XXXXXX";
    const int fd = make_temp_file(tmp);
    if (fd < 0) return false;
    const bool ok = write_all(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).has_value();
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string staging_stem(const std::string& target) {
    std::string stem = last_component(target);
    if (stem.size() > kMaxStagingStem) {
        // Long names that share a beginning must not share a staging file.
        uint64_t h = 1469598103934665603ULL;
        for (unsigned char c : stem) h = (h ^ c) * 1099511628211ULL;
        stem.resize(kMaxStagingStem - 17);
        static constexpr char kDigits[] = "0123456789abcdef";
        stem += '-';
        for (int i = 60; i >= 0; i -= 4) stem += kDigits[(h >> i) & 15];
    }
    return stem;
}

// The staging file of one download: takes the bytes where they belong,
// keeps the record of what has arrived, hashes the bytes in order behind
// the transfer, and shows the progress line.
class Staging : public FileFetchClient {
public:
    Staging(const HubFile& file, const std::string& target, const TransferOptions& options,
            DownloadListener& listener)
        : file_(file), target_(target), options_(options), listener_(listener) {}
    Staging(const Staging&) = delete;
    ~Staging() override {
        stop_keeper();
        if (fd_ >= 0) ::close(fd_);
    }

    // Opens (or creates) the staging file and reads the record of an
    // earlier run. Another run fetching the same file at the same time
    // holds its lock: this one then uses a private file of its own. So it
    // does when the lock came only after that run had renamed or removed
    // the file it opened.
    Status open() {
        path_ = staging_path(target_);
        record_path_ = staging_record_path(target_);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) return fail_os(errno);
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || !path_names_open_file()) {
            ::close(fd_);
            fd_ = -1;
            std::string name = ".";
            name += staging_stem(target_);
            name += ".kelvamoor-XXXXXX";
            path_ = path_join(path_parent(target_).value_or(""), name);
            fd_ = make_temp_file(path_);
            if (fd_ < 0) return fail_os(errno);
            if (::fchmod(fd_, 0666 & ~process_umask()) != 0) {
                const int err = errno;
                ::unlink(path_.c_str());
                return fail_os(err);
            }
            private_ = true;
            return {};
        }
        if (auto text = read_text_file(record_path_)) {  // a record that cannot be read is none
            record_ = parse_resume_record(*text);
            struct stat st{};
            if (record_ && (::fstat(fd_, &st) != 0 || record_->have.ranges().empty() ||
                            static_cast<uint64_t>(st.st_size) < record_->have.ranges().back().end)) {
                record_.reset();  // the bytes it names are not all there
            }
        }
        return {};
    }

    // Where the first request starts: the first missing byte of a partial
    // file, or a plain request for the whole file. A file that arrived whole
    // but never took its name (the run ended while checking it) asks for its
    // last byte: enough to learn whether it is still the same file.
    std::optional<uint64_t> resume_from() const {
        if (!record_) return std::nullopt;
        const auto missing = record_->have.missing(record_->size);
        return missing.empty() ? record_->size - 1 : missing.front().begin;
    }

    Result<std::vector<ByteRange>> plan(const RemoteFile& remote, uint64_t first) override {
        stop_keeper();
        std::unique_lock lock(mu_);
        planned_ = true;
        remote_ = remote;
        resumable_ = !private_ && remote.size && !remote.encoded && *remote.size > 0;
        have_.clear();
        const bool same = record_ && first > 0 && resumable_ && record_->size == *remote.size &&
                          record_->tag == remote.tag && first == resume_from();
        if (same) have_ = record_->have;
        if (record_ && !same) {
            // Another version of the file, or a server that sent it whole:
            // the old bytes must not mix with the new ones.
            ::unlink(record_path_.c_str());
        }
        record_.reset();
        if (!same) {
            // Only a file with old bytes is cut: cutting a file to nothing
            // makes some file systems flush all that follows when it closes.
            struct stat st{};
            if (::fstat(fd_, &st) != 0) return fail_os(errno);
            if (st.st_size > 0 && ::ftruncate(fd_, 0) != 0) return fail_os(errno);
        }
        received_ = have_.total();
        // The progress line's total: the announced length of a whole reply, else the file's size.
        total_ = first == 0 ? remote.announced : remote.size;
        throttled_ = fetched_in_parallel(remote, options_);
        shown_ = {~0ULL, ~0ULL};
        hashed_ = 0;
        hash_wake_ = kHashStep;
        hasher_.reset();
        dirty_ = false;
        if (same) {
            listener_.download_resumed(file_.name, received_);
        }
        lock.unlock();
        start_keeper();
        if (remote.size && !remote.encoded) return have_.missing(*remote.size);
        return std::vector<ByteRange>{{0, kOpenEnd}};
    }

    Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
        if (auto st = write_all(fd_, bytes, offset); !st) return st;
        std::lock_guard lock(mu_);
        have_.add({offset, offset + bytes.size()});
        received_ += bytes.size();
        dirty_ = true;
        if (total_ && *total_ > 0) show_progress();
        // The hasher is woken for whole steps, not for every piece.
        if (remote_.sha256 && have_.prefix_end() >= hash_wake_) {
            hash_wake_ = have_.prefix_end() + kHashStep;
            cv_.notify_all();
        }
        return {};
    }

    // The whole file has arrived: checks it against what the Hub
    // announced and gives it the target's name. `mismatch` tells a file
    // that differs from the announcement.
    Status finish(bool& mismatch) {
        mismatch = false;
        stop_keeper();
        listener_.download_arrived(file_.name, total_);
        if (remote_.size && !remote_.encoded) {
            const std::vector<ByteRange> whole{{0, *remote_.size}};
            if (have_.ranges() != whole && *remote_.size > 0) {
                mismatch = true;
                return fail("Файл " + file_.name + " скачан не полностью: " + std::to_string(have_.total()) +
                            " байт из " + std::to_string(*remote_.size));
            }
        }
        if (remote_.sha256) {
            if (auto st = hash_up_to(have_.prefix_end()); !st) return st;
            auto digest = hasher_.finish();
            if (!digest) return fail("Файл " + file_.name + ": не удалось вычислить SHA-256");
            if (*digest != *remote_.sha256) {
                mismatch = true;
                return fail("Файл " + file_.name + " скачан с ошибкой: SHA-256 " + to_hex(*digest) +
                            ", а Hugging Face сообщил " + to_hex(*remote_.sha256));
            }
        }
        // The file takes its name while its lock is held, so no other run
        // can take it up as a partial file of its own in between.
        if (::rename(path_.c_str(), target_.c_str()) != 0) return fail_os(errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            // The bytes may not all have got there: the file keeps no name.
            const int err = errno;
            ::unlink(target_.c_str());
            return fail_os(err);
        }
        if (!private_) ::unlink(record_path_.c_str());
        return {};
    }

    // After a failed transfer: what arrived stays for the next run when it
    // can be resumed; otherwise nothing is left.
    void keep_or_drop() {
        stop_keeper();
        if (!planned_) {
            // An earlier run's partial file stays as it was; a new one goes.
            if (private_ || !record_) ::unlink(path_.c_str());
            return;
        }
        // On a full disk the last record written along the way still
        // names only bytes that are there.
        if (resumable_ && have_.total() > 0 && (save_record() || is_regular_file(record_path_))) return;
        discard();
    }

    void discard() {
        stop_keeper();
        ::unlink(path_.c_str());
        if (!private_) ::unlink(record_path_.c_str());
    }

private:
    bool path_names_open_file() const {
        struct stat held{}, named{};
        return ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
               held.st_ino == named.st_ino;
    }

    void show_progress() {
        const uint64_t pct = static_cast<uint64_t>(
            std::min<unsigned __int128>(static_cast<unsigned __int128>(received_) * 100 / *total_, 100));
        const std::pair<uint64_t, uint64_t> now{pct, received_ / kMiB};
        if (throttled_ && now == shown_) return;
        shown_ = now;
        listener_.download_progress(file_.name, received_, *total_);
    }

    bool save_record() {
        ResumeRecord rec;
        {
            std::lock_guard lock(mu_);
            rec.size = *remote_.size;
            rec.tag = remote_.tag;
            rec.have = have_;
            dirty_ = false;
        }
        // The bytes it names were written before it (to the page cache).
        return write_small_file(record_path_, format_resume_record(rec));
    }

    // Hashes the file from where the hasher stands to `end`, reading back
    // what was written (still in the page cache).
    Status hash_up_to(uint64_t end) {
        std::vector<uint8_t> buf;
        while (hashed_ < end) {
            buf.resize(static_cast<size_t>(std::min<uint64_t>(end - hashed_, kMiB)));
            const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(hashed_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail_os(errno);
            if (n == 0) return fail_os(EIO);
            hasher_.update(buf.data(), static_cast<size_t>(n));
            hashed_ += static_cast<uint64_t>(n);
            if (stopping_.load(std::memory_order_relaxed)) break;
        }
        return {};
    }

    // The helper thread: hashes the bytes that have arrived in order and
    // brings the record up to date now and then.
    void start_keeper() {
        const bool hash = remote_.sha256.has_value();
        if (!hash && !resumable_) return;
        stopping_ = false;
        try {
            keeper_ = std::thread([this, hash] {
                auto next_save = std::chrono::steady_clock::now() + kRecordInterval;
                std::unique_lock lock(mu_);
                while (!stopping_) {
                    const uint64_t frontier = have_.prefix_end();
                    if (hash && frontier > hashed_) {
                        lock.unlock();
                        (void)hash_up_to(frontier);  // a failed read is tried again at the end
                        lock.lock();
                    }
                    if (resumable_ && dirty_ && std::chrono::steady_clock::now() >= next_save) {
                        lock.unlock();
                        save_record();
                        next_save = std::chrono::steady_clock::now() + kRecordInterval;
                        lock.lock();
                    }
                    if (stopping_) break;
                    cv_.wait_for(lock, kRecordInterval / 4);
                }
            });
        } catch (const std::system_error&) {
            // No helper: the whole file is hashed at the end.
        }
    }

    void stop_keeper() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            cv_.notify_all();
        }
        if (keeper_.joinable()) keeper_.join();
        stopping_ = false;
    }

    const HubFile& file_;
    const std::string& target_;
    const TransferOptions& options_;
    DownloadListener& listener_;
    std::string path_, record_path_;
    int fd_ = -1;
    bool private_ = false;
    std::optional<ResumeRecord> record_;  // an earlier run's, until planned

    std::mutex mu_;
    std::condition_variable cv_;
    bool planned_ = false;
    RemoteFile remote_;
    bool resumable_ = false;
    RangeSet have_;
    uint64_t received_ = 0;
    std::optional<uint64_t> total_;
    bool throttled_ = false;
    std::pair<uint64_t, uint64_t> shown_;
    bool dirty_ = false;

    std::thread keeper_;
    std::atomic<bool> stopping_{false};
    uint64_t hash_wake_ = 0;  // the frontier at which the hasher is woken next
    Sha256Hasher hasher_;
    uint64_t hashed_ = 0;
};

}  // namespace

std::string cache_root(const std::optional<std::string>& cache_dir, const char* home) {
    if (cache_dir) return *cache_dir;
    return path_join(home ? home : ".", ".cache/kelvamoor/hf");
}

Result<std::string> repo_folder_name(std::string_view repo_id) {
    std::string folder;
    for (char c : repo_id) {
        if (c == '/') folder += "--";
        else folder.push_back(c);
    }
    if (folder.empty() || folder == "." || folder == "..") {
        return fail("Недопустимый id репозитория: \"" + std::string(repo_id) + "\"");
    }
    return folder;
}

std::string encode_url_path(std::string_view name) {
    static constexpr std::string_view kKept = "/-._~!$&'()*+,;=:@";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kKept.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::string file_url(std::string_view base, std::string_view repo_id, std::string_view name) {
    std::string url(base);
    url += '/';
    url += repo_id;
    url += "/resolve/main/";
    url += encode_url_path(name);
    return url;
}

std::string staging_path(const std::string& target) {
    std::string name = ".";
    name += staging_stem(target);
    name += ".kelvamoor-partial";
    return path_join(path_parent(target).value_or(""), name);
}

std::string staging_record_path(const std::string& target) { return staging_path(target) + ".ranges"; }

Status download_file(const HubFile& file, const std::string& target, const TransferOptions& options,
                     DownloadListener& listener) {
    // A folder in the way would only show when the file takes its name.
    if (is_directory(target)) return fail_os(EISDIR);
    for (int round = 1;; ++round) {
        Staging staging(file, target, options, listener);
        if (auto st = staging.open(); !st) return st;
        if (auto st = fetch_file(file, staging.resume_from(), staging, options, listener); !st) {
            staging.keep_or_drop();
            return st;
        }
        bool mismatch = false;
        auto st = staging.finish(mismatch);
        if (st) return {};
        staging.discard();
        if (!mismatch || round == 2) return st;
        listener.download_restarted(st.error());
    }
}

}  // namespace kelvamoor

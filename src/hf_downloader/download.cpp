#include "hf_downloader/download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/fs.h"
#include "common/text.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/ordered_hasher.h"
#include "hf_downloader/resume_record.h"

namespace kelvamoor {

namespace {

constexpr uint64_t kMiB = 1 << 20;
// Room left in a file name for the staging prefix and suffixes.
constexpr size_t kMaxStagingStem = 200;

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
// keeps the record of what has arrived (never more than a fraction of a
// second behind them, so that a killed run loses little), has them hashed
// beside the transfer from what is stored, and tells the progress.
class DiskSink final : public FileSink {
public:
    // `room` wakes the transfers when bytes are taken again.
    DiskSink(const HubFile& file, const std::string& target, DownloadListener& listener, std::function<void()> room)
        : file_(file), target_(target), listener_(listener), room_(std::move(room)) {}
    DiskSink(const DiskSink&) = delete;
    ~DiskSink() override {
        hasher_.reset();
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

    // The first request: the bytes from the first missing one of a partial
    // file (with its date as "If-Range" when it has no ETag), or the whole
    // file. A file that arrived whole but never took its name (the run ended
    // while checking it) asks for its last byte: enough to learn whether it
    // is still the same file.
    FileRequest request() const {
        FileRequest r;
        r.hub = file_;
        if (record_) {
            const auto missing = record_->have.missing(record_->size);
            r.first = ByteRange{missing.empty() ? record_->size - 1 : missing.front().begin, kOpenEnd};
            if (record_->dated) r.if_range = record_->tag;
        }
        return r;
    }

    Result<std::vector<ByteRange>> plan(const RemoteFile& remote, uint64_t first, bool parallel) override {
        hasher_.reset();
        planned_ = true;
        remote_ = remote;
        resumable_ = !private_ && remote.size && !remote.encoded && *remote.size > 0;
        have_.clear();
        const bool same = record_ && first > 0 && resumable_ && record_->size == *remote.size &&
                          record_->tag == remote.tag && first == request().first->begin;
        if (same) have_ = record_->have;
        if (record_ && !same) {
            // Another version of the file, or a server that sent it whole:
            // the old bytes must not mix with the new ones.
            ::unlink(record_path_.c_str());
        }
        record_.reset();
        struct stat st{};
        if (::fstat(fd_, &st) != 0) return fail_os(errno);
        if (!same) {
            // Only a file with old bytes is cut: cutting a file to nothing
            // makes some file systems flush all that follows when it closes.
            if (st.st_size > 0 && ::ftruncate(fd_, 0) != 0) return fail_os(errno);
        } else if (static_cast<uint64_t>(st.st_size) > *remote.size && ::ftruncate(fd_, *remote.size) != 0) {
            // Bytes past the file's end (written there by something else) go.
            return fail_os(errno);
        }
        received_ = have_.total();
        // The line's total: the announced length of a whole reply, else the file's size.
        total_ = first == 0 ? remote.announced : remote.size;
        every_read_ = !parallel;
        shown_ = {~0ULL, ~0ULL};
        dirty_ = false;
        // The first bytes are recorded at once: a disk that is full by the
        // next time may have no room left for the record.
        saved_ = std::chrono::steady_clock::now() - kRecordInterval;
        if (remote.sha256) {
            hasher_ = std::make_unique<OrderedHasher>(
                [this](uint64_t from, uint64_t to, const OrderedHasher::Feed& feed) { return read_back(from, to, feed); },
                [this](uint64_t hashed) {
                    // Bytes are taken again once the hash has caught up by half.
                    if (held_back_ && ready_ - std::max<uint64_t>(hashed, joined_) <= kHashLead / 2) {
                        held_back_ = false;
                        if (room_) room_();
                    }
                });
            hasher_->advance(have_.prefix_end());
        }
        ready_ = joined_ = have_.prefix_end();
        if (same) listener_.download_resumed(file_.name, received_);
        if (remote.size && !remote.encoded) return have_.missing(*remote.size);
        return std::vector<ByteRange>{{0, kOpenEnd}};
    }

    void alone() override { every_read_ = true; }

    // The line counts what the announced length counts: the bytes as sent.
    void encoded_bytes(uint64_t so_far) override {
        if (!remote_.encoded || !total_ || *total_ == 0) return;
        wire_ = so_far;
        show_progress();
    }

    // A file that comes faster than it can be hashed waits for the hash:
    // receiving it any faster would only take the hash's processor, and
    // leave the rest to be hashed after the transfer. When the bytes that
    // came in order run ahead of the hash by more than its lead, every
    // connection waits; when the hash lags by that much only because bytes
    // that had come out of order joined them, only the bytes that do not
    // carry the file on in order wait (a slow link then keeps its pace).
    // The hash has the bytes before the ready mark to work on meanwhile,
    // so it catches up and lets them go on; unless it has stopped.
    bool taking(uint64_t offset) override {
        if (!hasher_ || !held(offset) || !hasher_->moving()) return true;
        held_back_ = true;
        return !held(offset);  // the hash may just have caught up
    }

    bool held(uint64_t offset) const {
        const uint64_t hashed = hasher_->hashed();
        return ready_ - std::max<uint64_t>(hashed, joined_) > kHashLead ||
               (offset != ready_ && ready_ - hashed > kHashLead);
    }

    Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
        if (auto st = write_all(fd_, bytes, offset); !st) return st;
        have_.add({offset, offset + bytes.size()});
        received_ += bytes.size();
        dirty_ = true;
        if (total_ && *total_ > 0 && !remote_.encoded) show_progress();
        if (hasher_ && have_.prefix_end() > ready_) {
            // Bytes that had come out of order now carry the file on too.
            if (have_.prefix_end() > offset + bytes.size()) joined_ = have_.prefix_end();
            ready_ = have_.prefix_end();
            hasher_->advance(ready_);
        }
        // The record trails the bytes by a fraction of a second at most.
        const auto now = std::chrono::steady_clock::now();
        if (resumable_ && now - saved_ >= kRecordInterval) {
            save_record();
            saved_ = now;
        }
        return {};
    }

    // The whole file has arrived.
    void arrived() {
        listener_.download_arrived(file_.name, total_);
    }

    // Checks the file against what the Hub announced and gives it the
    // target's name. A file that differs from the announcement fails as
    // Corrupt. Tells the listener nothing: it may run beside the next file.
    Status finish() {
        if (remote_.size && !remote_.encoded) {
            const std::vector<ByteRange> whole{{0, *remote_.size}};
            if (have_.ranges() != whole && *remote_.size > 0) {
                return fail(HubError{.fault = HubFault::Incomplete,
                                     .file = file_.name,
                                     .count = have_.total(),
                                     .of = *remote_.size});
            }
            // Exactly the file: nothing past its end.
            struct stat st{};
            if (::fstat(fd_, &st) != 0) return fail_os(errno);
            if (static_cast<uint64_t>(st.st_size) != *remote_.size && ::ftruncate(fd_, *remote_.size) != 0) {
                return fail_os(errno);
            }
        }
        if (remote_.sha256) {
            auto digest = hasher_->finish(have_.prefix_end());
            hasher_.reset();
            if (!digest) return fail(HubError{.fault = HubFault::HashUnread, .file = file_.name, .cause = digest.error()});
            if (*digest != *remote_.sha256) {
                return fail(HubError{.fault = HubFault::HashDiffers,
                                     .file = file_.name,
                                     .got = *digest,
                                     .want = *remote_.sha256});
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
        hasher_.reset();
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
        hasher_.reset();
        ::unlink(path_.c_str());
        if (!private_) ::unlink(record_path_.c_str());
    }

private:
    // The record is brought up to date at most this often.
    static constexpr auto kRecordInterval = std::chrono::milliseconds(100);
    // How far the bytes that came in order may run ahead of the hash.
    static constexpr uint64_t kHashLead = uint64_t{32} << 20;

    bool path_names_open_file() const {
        struct stat held{}, named{};
        return ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
               held.st_ino == named.st_ino;
    }

    // Every read of a file on one connection shows the line; over several
    // connections it is shown when its text changes.
    void show_progress() {
        const uint64_t received = remote_.encoded ? wire_ : received_;
        const uint64_t pct = static_cast<uint64_t>(
            std::min<unsigned __int128>(static_cast<unsigned __int128>(received) * 100 / *total_, 100));
        const std::pair<uint64_t, uint64_t> now{pct, received / kMiB};
        if (!every_read_ && now == shown_) return;
        shown_ = now;
        listener_.download_progress(file_.name, received, *total_);
    }

    bool save_record() {
        if (!dirty_) return true;
        ResumeRecord rec;
        rec.size = *remote_.size;
        rec.tag = remote_.tag;
        rec.dated = remote_.dated;
        rec.have = have_;
        dirty_ = false;
        // The bytes it names were written before it (to the page cache).
        return write_small_file(record_path_, format_resume_record(rec));
    }

    // The stored bytes [from, to), as the hasher reads them.
    Status read_back(uint64_t from, uint64_t to, const OrderedHasher::Feed& feed) {
        std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(to - from, kMiB)));
        while (from < to) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, buf.size()));
            const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(from));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail_os(errno);
            if (n == 0) return fail_os(EIO);
            feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
            from += static_cast<uint64_t>(n);
        }
        return {};
    }

    const HubFile file_;
    const std::string target_;
    DownloadListener& listener_;
    std::string path_, record_path_;
    int fd_ = -1;
    bool private_ = false;
    std::optional<ResumeRecord> record_;  // an earlier run's, until planned

    bool planned_ = false;
    RemoteFile remote_;
    bool resumable_ = false;
    RangeSet have_;
    uint64_t received_ = 0;
    uint64_t wire_ = 0;  // an encoded reply's bytes as sent
    std::optional<uint64_t> total_;
    bool every_read_ = true;
    std::pair<uint64_t, uint64_t> shown_;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point saved_;
    const std::function<void()> room_;
    std::atomic<uint64_t> ready_{0};  // every byte before it has come
    std::atomic<uint64_t> joined_{0};  // the ready mark after bytes that had come out of order joined it
    std::atomic<bool> held_back_{false};
    std::unique_ptr<OrderedHasher> hasher_;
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
        return fail(HubError{.fault = HubFault::BadRepoId, .repo = std::string(repo_id)});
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

struct Download::Staged {
    Staged(const HubFile& file, const std::string& target, DownloadListener& listener, TransferScheduler& scheduler)
        : sink(file, target, listener, [&scheduler] { scheduler.wake(); }) {}
    DiskSink sink;
};

Download::Download(TransferScheduler& scheduler, HubFile file, std::string target, DownloadListener& listener)
    : scheduler_(scheduler), file_(std::move(file)), target_(std::move(target)), listener_(listener) {}

Download::~Download() {
    if (check_.joinable()) check_.join();
}

Status Download::receive() {
    // A folder in the way would only show when the file takes its name.
    if (is_directory(target_)) return fail_os(EISDIR);
    staged_ = std::make_unique<Staged>(file_, target_, listener_, scheduler_);
    DiskSink& sink = staged_->sink;
    if (auto st = sink.open(); !st) return st;
    if (auto st = scheduler_.run(scheduler_.add(sink.request(), sink)); !st) {
        sink.keep_or_drop();
        return st;
    }
    sink.arrived();
    return {};
}

void Download::check_aside() {
    try {
        check_ = std::thread([this] { checked_ = staged_->sink.finish(); });
    } catch (const std::system_error&) {
        checked_ = staged_->sink.finish();
    }
}

Status Download::settle() {
    if (check_.joinable()) check_.join();
    if (!checked_) checked_ = staged_->sink.finish();
    Status st = std::move(*checked_);
    checked_.reset();
    if (st || !is_corrupt(st.error()) || fetched_again_) {
        if (!st) staged_->sink.discard();
        return st;
    }
    // Bytes that are not what the Hub announced: once more from scratch.
    staged_->sink.discard();
    listener_.download_restarted(st.error());
    fetched_again_ = true;
    if (auto got = receive(); !got) return got;
    return settle();
}

Status download_file(TransferScheduler& scheduler, const HubFile& file, const std::string& target,
                     DownloadListener& listener) {
    Download d(scheduler, file, target, listener);
    if (auto st = d.receive(); !st) return st;
    return d.settle();
}

}  // namespace kelvamoor

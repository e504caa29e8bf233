#include "hf_downloader/disk_sink.h"

#include "hf_downloader/download.h"

namespace kelvamoor {

DiskSink::DiskSink(const HubFile& file, const std::string& target, DownloadListener& listener,
                   std::function<void()> room)
    : file_(file), listener_(listener), room_(std::move(room)), staging_(target), log_(staging_record_path(target)) {}

// The hasher's thread reads the staging file: it ends first.
DiskSink::~DiskSink() { gate_.reset(); }

Status DiskSink::open() {
    if (auto st = staging_.open(); !st) return st;
    if (staging_.is_private()) return {};
    auto stored = staging_.size();
    if (stored) earlier_ = log_.load(*stored);
    return {};
}

FileRequest DiskSink::request() const {
    FileRequest r;
    r.hub = file_;
    if (earlier_) {
        const auto missing = earlier_->have.missing(earlier_->size);
        r.first = missing.empty() ? ByteRange{earlier_->size - 1, earlier_->size} : missing.front();
        // A gap that reaches the end is asked to the end, whatever the end now is.
        if (r.first->end == earlier_->size) r.first->end = kOpenEnd;
        if (earlier_->dated) r.if_range = earlier_->tag;
    }
    return r;
}

Result<std::vector<ByteRange>> DiskSink::plan(const RemoteFile& remote, uint64_t first, bool shared) {
    gate_.reset();
    planned_ = true;
    remote_ = remote;
    resumable_ = !staging_.is_private() && remote.size && !remote.encoded && *remote.size > 0;
    const bool same = earlier_ && first > 0 && resumable_ && earlier_->size == *remote.size &&
                      earlier_->tag == remote.tag && first == request().first->begin;
    // Another version of the file, or a server that sent it whole: the old
    // bytes must not mix with the new ones.
    if (earlier_ && !same) log_.drop();
    const RangeSet have = same ? earlier_->have : RangeSet{};
    earlier_.reset();
    auto stored = staging_.size();
    if (!stored) return std::unexpected(stored.error());
    // Bytes past the file's end (written there by something else) go.
    if (auto st = staging_.cut(same ? std::min(*stored, *remote.size) : 0); !st) return std::unexpected(st.error());
    received_ = have.total();
    // The line's total: the announced length of a whole reply, else the file's size.
    total_ = first == 0 ? remote.announced : remote.size;
    progress_.reset(!shared);
    log_.start();
    dirty_ = false;
    gate_ = std::make_unique<HashGate>(
        remote.sha256,
        [this](uint64_t from, uint64_t to, const OrderedHasher::Feed& feed) { return staging_.read_back(from, to, feed); },
        room_);
    for (const auto& r : have.ranges()) gate_->arrived(r.begin, r.size());
    if (same) listener_.download_resumed(file_.name, received_);
    if (remote.size && !remote.encoded) return have.missing(*remote.size);
    return std::vector<ByteRange>{{0, kOpenEnd}};
}

Status DiskSink::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    if (auto st = staging_.write_at(offset, bytes); !st) return st;
    gate_->arrived(offset, bytes.size());
    received_ += bytes.size();
    dirty_ = true;
    if (!remote_.encoded) show_progress(received_);
    const auto now = ResumeLog::Clock::now();
    if (resumable_ && log_.due(now)) save_record(now);
    return {};
}

// The line counts what the announced length counts: an encoded reply's
// bytes as they were sent.
void DiskSink::encoded_bytes(uint64_t so_far) {
    if (remote_.encoded) show_progress(so_far);
}

void DiskSink::show_progress(uint64_t received) {
    if (total_ && *total_ > 0 && progress_.due(received, *total_)) {
        listener_.download_progress(file_.name, received, *total_);
    }
}

bool DiskSink::save_record(ResumeLog::Clock::time_point now) {
    if (!dirty_) return true;
    // The bytes it names were written before it (to the page cache).
    const ResumeRecord rec{*remote_.size, remote_.tag, remote_.dated, gate_->got()};
    if (!log_.save(rec, now)) return false;
    dirty_ = false;
    return true;
}

void DiskSink::arrived() { listener_.download_arrived(file_.name, total_); }

Status DiskSink::finish() {
    if (remote_.size && !remote_.encoded) {
        if (gate_->got().total() != *remote_.size || gate_->ready() != *remote_.size) {
            return fail(HubError{.fault = HubFault::Incomplete,
                                 .file = file_.name,
                                 .count = gate_->got().total(),
                                 .of = *remote_.size});
        }
        // Exactly the file: nothing past its end.
        if (auto st = staging_.cut(*remote_.size); !st) return st;
    }
    if (auto st = gate_->verdict(gate_->ready(), file_.name, HubFault::HashDiffers); !st) return st;
    gate_.reset();
    if (auto st = staging_.name_as_target(); !st) return st;
    if (!staging_.is_private()) log_.drop();
    return {};
}

void DiskSink::keep_or_drop() {
    if (!planned_) {
        // An earlier run's partial file stays as it was; a new one goes.
        if (staging_.is_private() || !earlier_) staging_.remove();
        return;
    }
    // On a full disk the last record written along the way still names
    // only bytes that are there.
    const bool kept = resumable_ && received_ > 0 && gate_ &&
                      (save_record(ResumeLog::Clock::now()) || log_.exists());
    gate_.reset();
    if (!kept) discard();
}

void DiskSink::discard() {
    gate_.reset();
    staging_.remove();
    if (!staging_.is_private()) log_.drop();
}

}  // namespace kelvamoor

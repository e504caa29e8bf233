#include "hub_stream/remote_shard.h"

#include <algorithm>
#include <cstring>

#include "hf_downloader/hub_error.h"
#include "hub_stream/span_sink.h"
#include "model/shard_list.h"
#include "safetensors/safetensors.h"

namespace kelvamoor {

namespace {

// The first request for a file asks for this much of it: the header with
// room to spare, and the first data after it.
constexpr uint64_t kHeadBytes = 512 * 1024;

}  // namespace

// --- the session ------------------------------------------------------------

StreamSession::StreamSession(const StreamSettings& settings, TransferListener& listener)
    : settings_(settings), scheduler_(settings.transfer, listener), pool_(settings.window) {}

StreamSession::~StreamSession() = default;

// Entries are weak because each shard holds the session, and strong ones would form a cycle. The
// comparison puts expired entries after live ones.
void StreamSession::opened(const std::shared_ptr<RemoteShard>& shard) {
    std::lock_guard lock(mu_);
    order_.push_back(shard);
    std::stable_sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) {
        auto x = a.lock(), y = b.lock();
        if (!x || !y) return static_cast<bool>(x);
        return path_less(x->file().name, y->file().name);
    });
}

bool StreamSession::first_to_open() {
    std::lock_guard lock(mu_);
    return std::exchange(first_, false);
}

// Picks the first live file after `shard` in path order that has no stream yet: with a, b, c and b
// already streaming, a call for a starts c. `seen` is updated after the test, so `shard` itself is
// not chosen. The stream is made once mu_ is released; if that fails, the file's own read tries
// again and reports the error.
void StreamSession::start_after(const RemoteShard& shard) {
    std::shared_ptr<RemoteShard> next;
    {
        std::lock_guard lock(mu_);
        bool seen = false;
        for (const auto& w : order_) {
            auto s = w.lock();
            if (!s) continue;
            if (seen && !s->streaming()) {
                next = std::move(s);
                break;
            }
            seen = seen || s.get() == &shard;
        }
    }
    if (next) (void)next->stream(true);  // without memory for it, it waits for its turn
}

// --- one file's stream --------------------------------------------------------

// A file fetched ahead of its turn takes at most three quarters of the
// memory: read in another order than expected, the file being read still
// has room.
ShardStream::ShardStream(std::shared_ptr<StreamSession> session, const RemoteShard& shard, bool ahead)
    : session_(std::move(session)),
      turn_(!ahead),
      window_(WindowSink::Shape{shard.file().name, shard.stream_begin(), shard.size(),
                                shard.head_known() ? std::optional(shard.head().first(shard.stream_begin()))
                                                   : std::nullopt,
                                shard.sha256()},
              session_->pool(), ahead ? session_->pool().capacity() / 4 * 3 : session_->pool().capacity(),
              [weak = std::weak_ptr<StreamSession>(session_)] {
                  if (auto s = weak.lock()) s->scheduler().wake();
              },
              [weak = std::weak_ptr<StreamSession>(session_), &shard] {
                  if (auto s = weak.lock()) s->start_after(shard);
              }) {
    const unsigned connections = std::max(1u, session_->settings().transfer.connections);
    FileRequest req;
    req.hub = shard.file();
    req.link = shard.link();
    req.wanted = {{shard.stream_begin(), shard.size()}};
    // Every connection's range fits in the memory at once.
    req.chunk = std::max(session_->pool().capacity() / connections, session_->pool().block_size());
    id_ = session_->scheduler().add(std::move(req), window_);
}

ShardStream::~ShardStream() {
    // Cancelling is not enough: the wait ensures that the request is over before window_, its
    // sink, is destroyed.
    session_->scheduler().cancel(id_);
    (void)session_->scheduler().wait(id_);
}

void ShardStream::take_turn() {
    // The exchange lets just the first call widen the share, say from 300 to 400 MiB of a 400 MiB
    // pool. A stream not made ahead starts with turn_ set and the full share.
    if (turn_.exchange(true)) return;
    window_.set_share(session_->pool().capacity());
}

// --- the file -----------------------------------------------------------------

RemoteShard::RemoteShard(std::shared_ptr<StreamSession> session, HubFile file)
    : session_(std::move(session)), file_(std::move(file)) {}

RemoteShard::~RemoteShard() {
    if (head_sink_) {
        // Its first request may still run: its sink stays until it is over.
        session_->scheduler().cancel(head_id_);
        (void)session_->scheduler().wait(head_id_);
    }
}

std::shared_ptr<RemoteShard> RemoteShard::start_open(std::shared_ptr<StreamSession> session, const HubFile& file) {
    std::shared_ptr<RemoteShard> shard(new RemoteShard(std::move(session), file));
    std::function<void(const RemoteFile&)> early;
    if (shard->session_->first_to_open()) early = [raw = shard.get()](const RemoteFile& remote) { raw->announced(remote); };
    shard->head_.assign(kHeadBytes, 0);
    shard->head_sink_ = std::make_unique<SpanSink>(0, std::span(shard->head_), file.name, std::move(early));
    FileRequest req;
    req.hub = file;
    req.link = shard->link_;
    req.first = ByteRange{0, kHeadBytes};
    req.parallel = false;
    shard->head_id_ = shard->session_->scheduler().add(std::move(req), *shard->head_sink_);
    return shard;
}

uint64_t RemoteShard::stream_begin() const { return std::min(kHeadBytes, size_); }

void RemoteShard::announced(const RemoteFile& remote) {
    std::lock_guard lock(mu_);
    if (stream_ || !remote.size || !session_->pool().valid()) return;
    // The header request and the stream share the link the Hub gave.
    *link_ = remote;
    size_ = *remote.size;
    sha256_ = remote.sha256;
    stream_ = std::make_shared<ShardStream>(session_, *this, true);
}

Status RemoteShard::finish_open() {
    // Waited for without the lock: the scheduler's thread may take it (the
    // stream starting early) before the header has come.
    auto st = session_->scheduler().wait(head_id_);
    std::unique_lock lock(mu_);
    auto sink = std::move(head_sink_);
    if (!st) return st;
    size_ = link_->size.value_or(0);
    sha256_ = link_->sha256;
    head_.resize(static_cast<size_t>(sink->got()));
    head_known_ = true;
    if (stream_) stream_->window().head_arrived(std::span(head_).first(stream_begin()));
    lock.unlock();
    return read_rest_of_header();
}

// A header longer than the first reply brought comes through the stream. A
// file too short for its header keeps what there is, and the reader of the
// header reports it.
Status RemoteShard::read_rest_of_header() {
    if (head_.size() < kHeaderLengthBytes) return {};
    auto len = header_length(std::span<const uint8_t, kHeaderLengthBytes>(head_.data(), kHeaderLengthBytes), size_,
                             file_.url);
    if (!len || kHeaderLengthBytes + *len <= head_.size()) return {};
    const uint64_t have = head_.size();
    std::vector<uint8_t> rest;
    try {
        rest.resize(static_cast<size_t>(kHeaderLengthBytes + *len - have));
    } catch (const std::exception& e) {
        return fail(HubError{.fault = HubFault::HeaderTooLarge, .url = file_.url, .text = e.what()});
    }
    auto stream = this->stream(true);
    if (!stream) return std::unexpected(stream.error());
    auto held = (*stream)->window().read(have, rest);
    if (!held) return std::unexpected(held.error());
    if (!*held) {
        if (auto got = fetch_alone(have, rest); !got) return got;
    }
    std::lock_guard lock(mu_);
    head_.insert(head_.end(), rest.begin(), rest.end());
    return {};
}

Result<std::shared_ptr<ShardStream>> RemoteShard::stream(bool ahead) {
    if (!session_->pool().valid()) return fail(HubError{.fault = HubFault::NoWindowMemory, .file = file_.name});
    std::lock_guard lock(mu_);
    if (!stream_) {
        stream_ = std::make_shared<ShardStream>(session_, *this, ahead);
    } else if (!ahead) {
        stream_->take_turn();
    }
    return stream_;
}

bool RemoteShard::streaming() const {
    std::lock_guard lock(mu_);
    return stream_ != nullptr;
}

// Blocks until the range has arrived, which keeps the sink on the stack and the caller's `dst`
// valid for the transfer.
Status RemoteShard::fetch_alone(uint64_t offset, std::span<uint8_t> dst) const {
    SpanSink sink(offset, dst);
    FileRequest req;
    req.hub = file_;
    req.link = link_;
    req.wanted = {{offset, offset + dst.size()}};
    req.parallel = false;
    auto& scheduler = session_->scheduler();
    return scheduler.wait(scheduler.add(std::move(req), sink));
}

// --- one opening of it ----------------------------------------------------------

Status RemoteShardSource::read_at(uint64_t offset, std::span<uint8_t> dst) const {
    const uint64_t size = shard_->size();
    if (offset > size || dst.size() > size - offset) return fail(HubError{.fault = HubFault::ReadPastEnd, .url = name()});
    const auto head = shard_->head();
    if (offset < head.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(dst.size(), head.size() - offset));
        std::memcpy(dst.data(), head.data() + offset, n);
        offset += n;
        dst = dst.subspan(n);
    }
    if (dst.empty()) return {};
    auto stream = shard_->stream(false);
    if (!stream) return std::unexpected(stream.error());
    auto held = (*stream)->window().read(offset, dst);
    if (!held) return std::unexpected(held.error());
    if (!*held) return shard_->fetch_alone(offset, dst);
    return {};
}

Status RemoteShardSource::finish() {
    // Nothing read and nothing to check: nothing to fetch.
    if (!shard_->streaming() && !shard_->announced_sha256()) return {};
    // With an announced hash, a file not read past its head gets its stream here, because the
    // window was given the hash and does the finishing.
    auto stream = shard_->stream(false);
    if (!stream) return std::unexpected(stream.error());
    return (*stream)->window().finish();
}

}  // namespace kelvamoor

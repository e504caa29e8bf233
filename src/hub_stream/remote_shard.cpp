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

void StreamSession::opened(const std::shared_ptr<RemoteShard>& shard) {
    std::lock_guard lock(mu_);
    order_.push_back(shard);
    std::stable_sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) {
        auto x = a.lock(), y = b.lock();
        if (!x || !y) return static_cast<bool>(x);
        return path_less(x->file().name, y->file().name);
    });
}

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
      window_(WindowSink::Shape{shard.file().name, shard.head().size(), shard.size(), shard.head(), shard.sha256()},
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
    req.wanted = {{shard.head().size(), shard.size()}};
    // Every connection's range fits in the memory at once.
    req.chunk = std::max(session_->pool().capacity() / connections, session_->pool().block_size());
    id_ = session_->scheduler().add(std::move(req), window_);
}

ShardStream::~ShardStream() {
    session_->scheduler().cancel(id_);
    (void)session_->scheduler().wait(id_);
}

void ShardStream::take_turn() {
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
    shard->head_.assign(kHeadBytes, 0);
    shard->head_sink_ = std::make_unique<SpanSink>(0, std::span(shard->head_), file.name);
    FileRequest req;
    req.hub = file;
    req.link = shard->link_;
    req.first = ByteRange{0, kHeadBytes};
    req.parallel = false;
    shard->head_id_ = shard->session_->scheduler().add(std::move(req), *shard->head_sink_);
    return shard;
}

Status RemoteShard::finish_open() {
    std::lock_guard lock(mu_);
    if (!head_sink_) return {};
    auto st = session_->scheduler().wait(head_id_);
    auto sink = std::move(head_sink_);
    if (!st) return st;
    size_ = link_->size.value_or(0);
    sha256_ = link_->sha256;
    head_.resize(static_cast<size_t>(sink->got()));
    // A header longer than the first reply brought: the rest of it. A file
    // too short for its header keeps what there is, and the reader of the
    // header reports it.
    if (head_.size() >= kHeaderLengthBytes) {
        auto len = header_length(std::span<const uint8_t, kHeaderLengthBytes>(head_.data(), kHeaderLengthBytes),
                                 size_, file_.url);
        if (len && kHeaderLengthBytes + *len > head_.size()) {
            const uint64_t have = head_.size();
            try {
                head_.resize(static_cast<size_t>(kHeaderLengthBytes + *len));
            } catch (const std::exception& e) {
                return fail(HubError{.fault = HubFault::HeaderTooLarge, .url = file_.url, .text = e.what()});
            }
            SpanSink rest(have, std::span(head_).subspan(static_cast<size_t>(have)));
            FileRequest req;
            req.hub = file_;
            req.link = link_;
            req.wanted = {{have, head_.size()}};
            req.parallel = false;
            auto& scheduler = session_->scheduler();
            if (auto got = scheduler.wait(scheduler.add(std::move(req), rest)); !got) return got;
        }
    }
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
    auto stream = shard_->stream(false);
    if (!stream) return std::unexpected(stream.error());
    return (*stream)->window().finish();
}

}  // namespace kelvamoor

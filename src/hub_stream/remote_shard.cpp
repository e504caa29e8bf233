#include "hub_stream/remote_shard.h"

#include <algorithm>
#include <cstring>

#include "hub_stream/span_sink.h"
#include "safetensors/safetensors.h"

namespace kelvamoor {

namespace {

// A piece is one request: large enough that asking costs little next to
// receiving, small enough that every connection has one in the window.
constexpr uint64_t kMinRequest = 4096;
constexpr uint64_t kMaxRequest = uint64_t{16} << 20;

}  // namespace

Result<std::shared_ptr<RemoteShard>> RemoteShard::open(const HubFile& file, const StreamSettings& settings,
                                                       TransferListener& listener) {
    auto resolved = resolve_hub_file(file, settings.transfer, listener);
    if (!resolved) return std::unexpected(resolved.error());
    if (!resolved->takes_ranges || !resolved->remote.size || resolved->remote.encoded) {
        return fail("Файл " + file.name + " нельзя читать по частям: сервер не отвечает на запросы диапазонов; " +
                    "без KELVAMOOR_HF_STREAM он будет скачан целиком");
    }
    std::shared_ptr<RemoteShard> shard(new RemoteShard(file, settings, listener));
    shard->remote_ = resolved->remote;
    shard->size_ = *resolved->remote.size;
    shard->sha256_ = resolved->remote.sha256;
    shard->parallel_ = fetched_in_parallel(resolved->remote, settings.transfer);

    // The header's length, then the header. A file too short for either
    // keeps what there is, and the reader of the header reports it.
    const uint64_t length_bytes = std::min(shard->size_, kHeaderLengthBytes);
    std::vector<uint8_t> head(static_cast<size_t>(length_bytes));
    const std::atomic<bool> never{false};
    if (!head.empty()) {
        SpanSink sink(0, head);
        if (auto st = shard->fetch({0, head.size()}, sink, never); !st) return std::unexpected(st.error());
    }
    if (head.size() == kHeaderLengthBytes) {
        auto len = header_length(std::span<const uint8_t, kHeaderLengthBytes>(head.data(), kHeaderLengthBytes),
                                 shard->size_, shard->file_.url);
        if (len && *len > 0) {
            try {
                head.resize(static_cast<size_t>(kHeaderLengthBytes + *len));
            } catch (const std::exception& e) {
                return fail("safetensors: " + shard->file_.url + ": " + e.what());
            }
            SpanSink sink(0, head);
            if (auto st = shard->fetch({kHeaderLengthBytes, head.size()}, sink, never); !st) {
                return std::unexpected(st.error());
            }
        }
    }
    shard->head_ = std::move(head);
    return shard;
}

Status RemoteShard::fetch(ByteRange range, RangeSink& sink, const std::atomic<bool>& cancel) const {
    TransferOptions options = settings_.transfer;
    options.connections = 1;
    options.cancel = &cancel;
    RemoteFile remote;
    {
        std::lock_guard lock(mu_);
        remote = remote_;
    }
    const RemoteFile sent = remote;
    auto st = fetch_ranges(file_, remote, {range}, sink, options, listener_);
    if (remote.url != sent.url || remote.redirected != sent.redirected || remote.etag != sent.etag) {
        // A renewed link serves the next requests too, and its replies
        // carry the ETag it came with.
        std::lock_guard lock(mu_);
        remote_.url = std::move(remote.url);
        remote_.redirected = remote.redirected;
        remote_.etag = std::move(remote.etag);
    }
    return st;
}

Result<std::unique_ptr<StreamWindow>> RemoteShard::stream() const {
    const unsigned connections = parallel_ ? settings_.transfer.connections : 1;
    const WindowSettings w{
        .capacity = settings_.window,
        // Two pieces a connection in the window: one arriving, one waiting to be read.
        .piece = std::clamp<uint64_t>(settings_.window / (2 * uint64_t{connections}), kMinRequest, kMaxRequest),
        .connections = connections,
    };
    auto self = shared_from_this();
    RangeFetch fetch = [self](ByteRange r, RangeSink& sink, const std::atomic<bool>& cancel) {
        return self->fetch(r, sink, cancel);
    };
    return StreamWindow::start(std::move(fetch), file_.name, head_.size(), size_, head_, sha256_, w);
}

Result<StreamWindow*> RemoteShardSource::window() const {
    std::lock_guard lock(mu_);
    if (window_error_) return std::unexpected(*window_error_);
    if (!window_) {
        auto w = shard_->stream();
        if (!w) {
            window_error_ = w.error();
            return std::unexpected(w.error());
        }
        window_ = std::move(*w);
    }
    return window_.get();
}

Status RemoteShardSource::read_at(uint64_t offset, std::span<uint8_t> dst) const {
    const uint64_t size = shard_->size();
    if (offset > size || dst.size() > size - offset) return fail("чтение за концом файла " + name());
    const auto head = shard_->head();
    if (offset < head.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(dst.size(), head.size() - offset));
        std::memcpy(dst.data(), head.data() + offset, n);
        offset += n;
        dst = dst.subspan(n);
    }
    if (dst.empty()) return {};
    auto w = window();
    if (!w) return std::unexpected(w.error());
    return (*w)->read(offset, dst);
}

Status RemoteShardSource::finish() {
    {
        // Nothing read and nothing to check: nothing to fetch.
        std::lock_guard lock(mu_);
        if (!window_ && !window_error_ && !shard_->announced_sha256()) return {};
    }
    auto w = window();
    if (!w) return std::unexpected(w.error());
    return (*w)->finish();
}

}  // namespace kelvamoor

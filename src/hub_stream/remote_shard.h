// A weight file read where it lies on the Hub. Its version is fixed when
// it is first opened: the file is resolved, its header fetched with two
// small ranged requests (the length, then the header) and kept. Every
// later request must find the same version, so the data always belongs
// to the header the conversion planned from. The data comes through a
// window (stream_window.h) when it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/run_error.h"
#include "hf_downloader/transfer.h"
#include "hub_stream/stream_window.h"
#include "common/byte_source.h"

namespace kelvamoor {

// The smallest window a file may stream through.
inline constexpr uint64_t kMinStreamWindow = 4096;

struct StreamSettings {
    TransferOptions transfer;
    // Bytes of a file held in memory at most while it streams, from
    // kMinStreamWindow on.
    uint64_t window = uint64_t{128} << 20;
};

class RemoteShard : public std::enable_shared_from_this<RemoteShard> {
public:
    // The listener hears the retries of every request for the file.
    static Result<std::shared_ptr<RemoteShard>> open(const HubFile& file, const StreamSettings& settings,
                                                     TransferListener& listener);

    const HubFile& file() const { return file_; }
    uint64_t size() const { return size_; }
    // The file's first bytes: the header's length and the header.
    std::span<const uint8_t> head() const { return head_; }
    // Whether the Hub announced the file's SHA-256.
    bool announced_sha256() const { return sha256_.has_value(); }

    // Bytes of the file from the version opened, over one connection.
    Status fetch(ByteRange range, RangeSink& sink, const std::atomic<bool>& cancel) const;
    // The bytes after the head, through a new window.
    Result<std::unique_ptr<StreamWindow>> stream() const;

private:
    RemoteShard(HubFile file, StreamSettings settings, TransferListener& listener)
        : file_(std::move(file)), settings_(std::move(settings)), listener_(listener) {}

    HubFile file_;
    StreamSettings settings_;
    TransferListener& listener_;
    // Fixed when the shard is opened.
    uint64_t size_ = 0;
    std::optional<Sha256> sha256_;  // announced by the Hub
    bool parallel_ = false;         // streamed over several connections
    std::vector<uint8_t> head_;
    mutable std::mutex mu_;
    // Its link (url, redirected, etag) is renewed when it expires.
    mutable RemoteFile remote_;
};

// One opening of a remote shard: the head from memory, the rest streamed.
class RemoteShardSource final : public ByteSource {
public:
    explicit RemoteShardSource(std::shared_ptr<const RemoteShard> shard) : shard_(std::move(shard)) {}

    // The file's Hub URL.
    const std::string& name() const override { return shard_->file().url; }
    uint64_t size() const override { return shard_->size(); }
    Status read_at(uint64_t offset, std::span<uint8_t> dst) const override;
    // Streams what was not read and checks the announced SHA-256.
    Status finish() override;

private:
    Result<StreamWindow*> window() const;

    std::shared_ptr<const RemoteShard> shard_;
    mutable std::mutex mu_;
    mutable std::unique_ptr<StreamWindow> window_;
    mutable std::optional<RunError> window_error_;
};

}  // namespace kelvamoor

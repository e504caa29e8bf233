// A weight file read where it lies on the Hub. Its version is fixed when
// it is first opened: the first request, through the Hub, brings its size,
// version, storage link and its first bytes (the header's length and the
// header, and the first data after it); every later request must find the
// same version, so the data always belongs to the header the conversion
// planned from. The data after those first bytes then streams through a
// window (window_sink.h) fed by the conversion's one transfer scheduler;
// the first weight file's stream starts as soon as the Hub's redirect tells
// where the file is, beside the request for its header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_source.h"
#include "common/run_error.h"
#include "hf_downloader/scheduler.h"
#include "hf_downloader/transfer.h"
#include "hub_stream/span_sink.h"
#include "hub_stream/window_sink.h"

namespace kelvamoor {

// The smallest window a file may stream through.
inline constexpr uint64_t kMinStreamWindow = 4096;

struct StreamSettings {
    TransferOptions transfer;
    // Bytes of the weight files held in memory at most while they stream,
    // from kMinStreamWindow on.
    uint64_t window = uint64_t{192} << 20;
};

class RemoteShard;

// What the weight files of one conversion share: the transfer scheduler
// (its loop on a thread of its own), the memory of their windows, and the
// order in which they are read, so that the connections that are done
// with one file go on with the next.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
public:
    StreamSession(const StreamSettings& settings, TransferListener& listener);
    ~StreamSession();

    TransferScheduler& scheduler() { return scheduler_; }
    BlockPool& pool() { return pool_; }
    const StreamSettings& settings() const { return settings_; }
    // A file opened for streaming: the files are read in ascending path order.
    void opened(const std::shared_ptr<RemoteShard>& shard);
    // Every byte of `shard` has room: the next file starts its stream ahead
    // of its turn, in what memory it leaves.
    void start_after(const RemoteShard& shard);
    // Whether a file about to be opened is the first: its stream starts as
    // soon as the Hub tells where it is, beside the request for its header.
    bool first_to_open();

private:
    StreamSettings settings_;
    TransferScheduler scheduler_;
    BlockPool pool_;
    std::mutex mu_;
    std::vector<std::weak_ptr<RemoteShard>> order_;
    bool first_ = true;
};

// One file's data on its way: its window and its transfer.
class ShardStream {
public:
    ShardStream(std::shared_ptr<StreamSession> session, const RemoteShard& shard, bool ahead);
    ~ShardStream();
    ShardStream(const ShardStream&) = delete;
    ShardStream& operator=(const ShardStream&) = delete;

    WindowSink& window() { return window_; }
    // Its file's turn has come: the whole memory is its to use.
    void take_turn();

private:
    std::shared_ptr<StreamSession> session_;
    std::atomic<bool> turn_;  // its file's turn has come
    WindowSink window_;
    TransferScheduler::FileId id_;
};

class RemoteShard : public std::enable_shared_from_this<RemoteShard> {
public:
    // Asks for the file's first bytes through the Hub; `finish_open` waits for them.
    static std::shared_ptr<RemoteShard> start_open(std::shared_ptr<StreamSession> session, const HubFile& file);
    // The file as its first reply described it, with its whole header.
    Status finish_open();
    ~RemoteShard();
    RemoteShard(const RemoteShard&) = delete;
    RemoteShard& operator=(const RemoteShard&) = delete;

    const HubFile& file() const { return file_; }
    uint64_t size() const { return size_; }
    // The file's first bytes: the header's length, the header, and the
    // first data after it (nothing before it is opened).
    std::span<const uint8_t> head() const { return head_; }
    bool head_known() const { return head_known_; }
    // Where its stream starts: after the bytes its first request asks for.
    uint64_t stream_begin() const;
    // Whether the Hub announced the file's SHA-256.
    bool announced_sha256() const { return sha256_.has_value(); }
    std::optional<Sha256> sha256() const { return sha256_; }
    std::shared_ptr<RemoteFile> link() const { return link_; }

    // The stream of the data after the head: started once, by the first
    // reader or ahead of its turn, and shared. Fails when there is no memory
    // for windows.
    Result<std::shared_ptr<ShardStream>> stream(bool ahead);
    bool streaming() const;
    // Bytes of the file fetched on their own, from the version opened.
    Status fetch_alone(uint64_t offset, std::span<uint8_t> dst) const;

private:
    RemoteShard(std::shared_ptr<StreamSession> session, HubFile file);
    // The Hub's redirect told where the file is (on the scheduler's thread):
    // its stream starts.
    void announced(const RemoteFile& remote);
    // The header, when longer than the first request brought.
    Status read_rest_of_header();

    std::shared_ptr<StreamSession> session_;
    HubFile file_;
    // Where the file lies; a renewed link serves every later request.
    std::shared_ptr<RemoteFile> link_ = std::make_shared<RemoteFile>();
    std::unique_ptr<SpanSink> head_sink_;
    TransferScheduler::FileId head_id_ = 0;
    // Fixed when the file is opened.
    uint64_t size_ = 0;
    std::optional<Sha256> sha256_;
    std::vector<uint8_t> head_;
    bool head_known_ = false;
    mutable std::mutex mu_;
    std::shared_ptr<ShardStream> stream_;
};

// One opening of a remote shard: the head from memory, the rest streamed.
class RemoteShardSource final : public ByteSource {
public:
    explicit RemoteShardSource(std::shared_ptr<RemoteShard> shard) : shard_(std::move(shard)) {}

    // The file's Hub URL.
    const std::string& name() const override { return shard_->file().url; }
    uint64_t size() const override { return shard_->size(); }
    Status read_at(uint64_t offset, std::span<uint8_t> dst) const override;
    // Streams what was not read and checks the announced SHA-256.
    Status finish() override;

private:
    std::shared_ptr<RemoteShard> shard_;
};

}  // namespace kelvamoor

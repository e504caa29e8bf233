// A file read from the network in file order through a window of bounded
// size: a few connections fetch the pieces just ahead of the readers, the
// readers take their bytes as they arrive, and the window moves on as
// they are read. Every byte of the file passes through it once and in
// order, so the file is hashed on the way; nothing reaches the disk.
//
// The window holds the bytes [base, base + capacity). A connection takes
// the next piece only when the whole piece fits in it, so no connection
// is ever held back in the middle of a reply. The window moves past bytes
// once they have been read and hashed. A read that needs bytes beyond it
// (the readers are further ahead than the window is wide, or skipped
// bytes nobody reads) moves it on regardless, and a read of bytes it has
// passed fetches them again on its own: neither can wait forever.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/run_error.h"
#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/remote_file.h"
#include "hf_downloader/sha256.h"
#include "hf_downloader/transfer.h"

namespace kelvamoor {

// Fetches exactly `range` of the file into the sink at its file offsets,
// every byte once, with retries of its own; ends at once when `cancel`
// is set.
using RangeFetch = std::function<Status(ByteRange range, RangeSink& sink, const std::atomic<bool>& cancel)>;

struct WindowSettings {
    uint64_t capacity;     // bytes held at most
    uint64_t piece;        // bytes per request
    unsigned connections;  // requests at once
};

class StreamWindow final : private RangeSink {
public:
    // Streams the bytes [begin, end) of the file `name` (for messages).
    // `prefix` is the file's start [0, begin), already known: the hash
    // starts with it when `sha256` is given.
    static Result<std::unique_ptr<StreamWindow>> start(RangeFetch fetch, std::string name, uint64_t begin,
                                                       uint64_t end, std::span<const uint8_t> prefix,
                                                       std::optional<Sha256> sha256, WindowSettings settings);
    ~StreamWindow() override;
    StreamWindow(const StreamWindow&) = delete;
    StreamWindow& operator=(const StreamWindow&) = delete;

    // Copies the bytes from `offset` on, within [begin, end), waiting for
    // them if they are still on their way. Safe from several threads.
    Status read(uint64_t offset, std::span<uint8_t> dst);
    // After the last read: fetches what no read asked for, and checks the
    // whole file against its SHA-256.
    Status finish();

private:
    struct Piece {
        uint64_t begin = 0;
        uint64_t end = 0;
        RangeSet got;  // relative to begin
        uint64_t filled() const { return begin + got.prefix_end(); }
    };

    StreamWindow(RangeFetch fetch, std::string name, uint64_t begin, uint64_t end, std::optional<Sha256> sha256,
                 const WindowSettings& settings);

    Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
    void fetcher();
    void hasher();
    Status fetch_alone(uint64_t offset, std::span<uint8_t> dst);

    bool stopping_locked() const { return error_.has_value() || cancel_.load(); }
    void fail_locked(RunError e);
    Piece* piece_at_locked(uint64_t offset);
    bool arrived_locked(uint64_t x, uint64_t y);
    uint64_t piece_end_of(uint64_t y) const;
    void advance_locked();

    // The ring's bytes for [offset, offset + n), in at most two runs.
    template <typename F>
    void each_run(uint64_t offset, uint64_t n, F&& f) const;

    const RangeFetch fetch_;
    const std::string name_;
    const uint64_t begin_, end_;
    const uint64_t cap_;
    const uint64_t piece_;
    const unsigned connections_;
    const std::optional<Sha256> expected_;
    std::unique_ptr<uint8_t[]> ring_;
    Sha256Hasher sha_;

    std::mutex mu_;
    std::condition_variable data_cv_;  // readers and finish(): bytes arrived, the window moved, a fault
    std::condition_variable room_cv_;  // connections: the window moved
    std::condition_variable hash_cv_;  // the hasher: bytes arrived in order
    uint64_t base_;    // bytes before it are gone
    uint64_t next_;    // the next piece starts here
    uint64_t ready_;   // bytes before it have all arrived
    uint64_t hashed_;  // ... and have been hashed (ready_ without a hash to check)
    std::deque<Piece> pieces_;  // from base_ on, in file order
    RangeSet consumed_;         // bytes read, and everything before base_
    uint64_t demand_ = 0;       // the furthest end a waiting read needs
    std::multiset<uint64_t> pins_;  // reads copying out of the ring, by offset
    unsigned waiting_ = 0;          // reads waiting for bytes
    bool finishing_ = false;
    bool verified_ = false;
    std::optional<RunError> error_;
    std::atomic<bool> cancel_{false};
    std::vector<std::thread> threads_;
};

}  // namespace kelvamoor

// A weight file's bytes held in memory between the network and the
// conversion that reads them: the window of a file being streamed.
//
// Memory comes from a pool shared by every window of a conversion, in
// blocks: a window reserves blocks ahead of its readers (the scheduler
// hands connections only bytes that have room), fills them as bytes arrive
// in any order, and gives each block back once its bytes have been read
// and hashed. So the memory stays bounded whatever the size or number of
// files, and the next file can take what the current one leaves free.
//
// Every byte of the file passes through once, and the whole file is
// hashed in order beside the transfer (hash_gate.h; the head, which comes on
// its own, first). A read of bytes the window has let go, or wider than it
// can hold, is not served here: its owner fetches those bytes on their own.
// A reader waiting for bytes beyond all the window can hold lets the oldest
// hashed bytes go, read or not, as many as it takes to make room, so nothing
// waits forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/run_error.h"
#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/hash_gate.h"
#include "hf_downloader/remote_file.h"
#include "hf_downloader/scheduler.h"

namespace kelvamoor {

// The memory every window of one conversion takes its blocks from.
class BlockPool {
public:
    // `capacity` bytes at most, in blocks of about a 64th of it (from 4 KiB
    // to 1 MiB). The memory is reserved now and used as blocks are.
    explicit BlockPool(uint64_t capacity);
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    uint64_t block_size() const { return block_; }
    uint64_t capacity() const { return block_ * count_; }
    bool valid() const { return memory_ != nullptr; }
    // A free block, or nothing; thread-safe.
    uint8_t* take();
    void give(uint8_t* block);

private:
    uint64_t block_ = 0;
    size_t count_ = 0;
    std::unique_ptr<uint8_t[]> memory_;
    std::mutex mu_;
    std::vector<uint8_t*> free_;
};

class WindowSink final : public FileSink {
public:
    struct Shape {
        std::string name;              // for messages
        uint64_t begin = 0;            // the streamed bytes [begin, end) of the file
        uint64_t end = 0;
        // The file's bytes before `begin`, when they are known already
        // (nothing: they come later, through head_arrived).
        std::optional<std::span<const uint8_t>> head;
        std::optional<Sha256> sha256;   // announced for the whole file
    };

    // `share`: the most bytes this window holds at once (a file fetched
    // ahead of its turn leaves the rest of the pool to the current one).
    // `room` is called when blocks come free (the scheduler may hand out
    // more); `all_handed` once every byte of the file has its room.
    WindowSink(Shape shape, BlockPool& pool, uint64_t share, std::function<void()> room,
               std::function<void()> all_handed);
    ~WindowSink() override;
    WindowSink(const WindowSink&) = delete;
    WindowSink& operator=(const WindowSink&) = delete;

    // FileSink, on the scheduler's loop thread. The file is known: never planned.
    Result<std::vector<ByteRange>> plan(const RemoteFile&, uint64_t, bool) override;
    Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
    uint64_t limit() override;
    void over(const Status& outcome) override;

    // Copies the bytes from `offset` on, waiting for them if they are on
    // their way. False when the window does not hold them (let go already,
    // or wider than it can hold): the caller fetches them alone. Safe from
    // several threads.
    Result<bool> read(uint64_t offset, std::span<uint8_t> dst);
    // After the last read: waits for every byte, and checks the whole file
    // against its SHA-256.
    Status finish();
    // The window may now hold up to `share` bytes (its file's turn has come).
    void set_share(uint64_t share);
    // The file's bytes before the streamed ones, which came on their own:
    // the hash goes on through them.
    void head_arrived(std::span<const uint8_t> head);

private:
    uint64_t block_begin(uint64_t k) const { return begin_ + k * block_; }
    uint64_t block_end(uint64_t k) const { return std::min(end_, begin_ + (k + 1) * block_); }
    // The end of the bytes that have room (the start of the window while it holds no block).
    uint64_t held_end_locked() const {
        return blocks_.empty() ? block_begin(first_block_) : block_end(first_block_ + blocks_.size() - 1);
    }
    uint8_t* at_locked(uint64_t offset) const;
    bool grow_locked();
    // Gives back the blocks at the front that are hashed and read (read or
    // not once the readers are done, or while a read waits beyond all the
    // window holds), taking room ahead for what they leave.
    void release_locked();
    void fail_locked(RunError e);
    void hashed_to();
    Status visit(uint64_t from, uint64_t to, const OrderedHasher::Feed& feed);

    const std::string name_;
    const uint64_t begin_, end_;
    std::vector<uint8_t> head_;  // before begin_, once known
    const std::optional<Sha256> sha256_;
    BlockPool& pool_;
    const uint64_t block_;
    const std::function<void()> room_;
    const std::function<void()> all_handed_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint64_t share_;
    uint64_t first_block_ = 0;       // index of blocks_.front()
    std::deque<uint8_t*> blocks_;    // from first_block_ on
    bool handed_told_ = false;
    RangeSet consumed_;              // streamed bytes read
    uint64_t demand_ = 0;            // the furthest end a waiting read needs
    unsigned copying_ = 0;           // reads copying out of blocks
    bool finishing_ = false;
    std::optional<Status> outcome_;  // the file's, once over
    std::optional<RunError> error_;
    std::unique_ptr<HashGate> gate_;  // the bytes that came, and their hash
};

}  // namespace kelvamoor

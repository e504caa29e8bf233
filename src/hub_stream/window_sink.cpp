/*
 * Keeps a streamed file's bytes in blocks borrowed from a shared pool. Blocks are reserved at the
 * back by grow_locked, which limit calls to tell how far bytes may be requested; write_at fills
 * them and reports arrivals to the gate, which hashes through visit. read copies bytes out and
 * marks them consumed, and release_locked gives blocks back from the front. mu_ guards this state,
 * but the copies and the hashing run outside it, so a block may go only when neither still needs
 * it. finish comes after the last read.
 */
#include "hub_stream/window_sink.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "hf_downloader/hub_error.h"

namespace kelvamoor {

namespace {

constexpr uint64_t kMinBlock = 4096;
constexpr uint64_t kMaxBlock = uint64_t{1} << 20;

}  // namespace

BlockPool::BlockPool(uint64_t capacity) {
    // With 192 MiB a 64th would be 3 MiB, so blocks are held to 1 MiB and there are 192. A
    // capacity below 4096 still gets one block of 4096 bytes.
    block_ = std::clamp<uint64_t>(capacity / 64, kMinBlock, kMaxBlock);
    count_ = static_cast<size_t>(std::max<uint64_t>(1, capacity / block_));
    // Reserved, not touched: a block costs memory once it is first used.
    memory_.reset(new (std::nothrow) uint8_t[block_ * count_]);
    if (!memory_) return;
    free_.reserve(count_);
    // Filled backwards so that take, which pops from the back, hands out the lowest addresses
    // first. Blocks given back are the next to be taken, which leaves unused ones untouched.
    for (size_t i = count_; i-- > 0;) free_.push_back(memory_.get() + i * block_);
}

uint8_t* BlockPool::take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return nullptr;
    uint8_t* b = free_.back();
    free_.pop_back();
    return b;
}

void BlockPool::give(uint8_t* block) {
    std::lock_guard lock(mu_);
    free_.push_back(block);
}

WindowSink::WindowSink(Shape shape, BlockPool& pool, uint64_t share, std::function<void()> room,
                       std::function<void()> all_handed)
    : name_(std::move(shape.name)),
      begin_(shape.begin),
      end_(shape.end),
      sha256_(shape.sha256),
      pool_(pool),
      block_(pool.block_size()),
      room_(std::move(room)),
      all_handed_(std::move(all_handed)),
      share_(std::max(share, block_)) {
    // The callbacks lock mu_, while arrived is called with mu_ held, so the gate must not run them
    // from inside arrived.
    gate_ = std::make_unique<HashGate>(
        sha256_, [this](uint64_t from, uint64_t to, const OrderedHasher::Feed& feed) { return visit(from, to, feed); },
        nullptr, [this](uint64_t) { hashed_to(); });
    if (shape.head) {
        head_.assign(shape.head->begin(), shape.head->end());
        gate_->arrived(0, begin_);
    }
}

// Streamed bytes may already be here, but hashing goes in file order and cannot pass begin_ until
// the head is in place. The head is therefore stored before it is reported.
void WindowSink::head_arrived(std::span<const uint8_t> head) {
    {
        std::lock_guard lock(mu_);
        head_.assign(head.begin(), head.end());
        gate_->arrived(0, begin_);
        if (!sha256_) release_locked();
    }
    cv_.notify_all();
}

WindowSink::~WindowSink() {
    // The gate goes first because its callbacks use the blocks and the members of this window.
    gate_.reset();
    for (uint8_t* b : blocks_) pool_.give(b);
}

Result<std::vector<ByteRange>> WindowSink::plan(const RemoteFile&, uint64_t, bool) {
    return std::vector<ByteRange>{{begin_, end_}};
}

// The block must be held. With begin_ 100 and blocks of 4096, offset 5000 falls in block 1, which
// starts at 4196, so it lies 804 bytes into it.
uint8_t* WindowSink::at_locked(uint64_t offset) const {
    const uint64_t k = (offset - begin_) / block_;
    return blocks_[static_cast<size_t>(k - first_block_)] + (offset - block_begin(k));
}

bool WindowSink::grow_locked() {
    // Blocks ahead, as far as the share allows and the pool gives.
    bool grew = false;
    while (!error_) {
        const uint64_t next = first_block_ + blocks_.size();
        if (block_begin(next) >= end_) break;
        // Counts whole blocks, even for a short last one: a share of 10000 with blocks of 4096
        // allows two, since a third would make 12288.
        if ((blocks_.size() + 1) * block_ > share_) break;
        uint8_t* b = pool_.take();
        if (!b) break;
        blocks_.push_back(b);
        grew = true;
    }
    return grew;
}

uint64_t WindowSink::limit() {
    std::unique_lock lock(mu_);
    if (begin_ >= end_) return end_;
    grow_locked();
    const uint64_t held = blocks_.empty() ? block_begin(first_block_) : held_end_locked();
    // The flag is set under the lock and the call made after it, so all_handed_ runs at most once
    // and may itself use this window.
    const bool tell = held >= end_ && !handed_told_;
    if (tell) handed_told_ = true;
    lock.unlock();
    if (tell && all_handed_) all_handed_();
    return held;
}

Status WindowSink::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    std::unique_lock lock(mu_);
    if (offset < begin_ || offset + bytes.size() > end_ || blocks_.empty() || offset < block_begin(first_block_) ||
        offset + bytes.size() > held_end_locked()) {
        return fail(HubError{.fault = HubFault::OutsideWindow, .file = name_});
    }
    // Their blocks stay until these bytes are hashed and read: copied outside the lock.
    std::vector<std::pair<uint8_t*, size_t>> runs;
    for (uint64_t at = offset, left = bytes.size(); left > 0;) {
        const uint64_t k = (at - begin_) / block_;
        const size_t n = static_cast<size_t>(std::min(left, block_end(k) - at));
        runs.push_back({at_locked(at), n});
        at += n;
        left -= n;
    }
    lock.unlock();
    size_t done = 0;
    for (auto [p, n] : runs) {
        std::memcpy(p, bytes.data() + done, n);
        done += n;
    }
    lock.lock();
    const uint64_t was = gate_->ready();
    // Reported only after the copy, since from here on readers and the hasher may use these bytes.
    gate_->arrived(offset, bytes.size());
    // Without a hash to wait for, bytes are let go as soon as they are ready and read.
    if (gate_->ready() > was && !sha256_) release_locked();
    lock.unlock();
    cv_.notify_all();
    return {};
}

void WindowSink::over(const Status& outcome) {
    {
        std::lock_guard lock(mu_);
        // finish waits for this outcome, good or bad; a failure also lands in error_, which ends
        // waiting reads. An earlier error is kept.
        outcome_ = outcome;
        if (!outcome && !error_) error_ = outcome.error();
    }
    cv_.notify_all();
}

void WindowSink::fail_locked(RunError e) {
    if (!error_) error_ = std::move(e);
    cv_.notify_all();
}

void WindowSink::hashed_to() {
    {
        std::lock_guard lock(mu_);
        release_locked();
    }
    cv_.notify_all();
}

// Only the front block can go, so one unread block keeps all those behind it. With begin_ 0,
// blocks of 4096, 9000 bytes hashed and [0, 5000) read, the first block goes and the second stays
// for [5000, 8192).
void WindowSink::release_locked() {
    // Readers copy without the lock, so nothing goes while one is at it; each calls here again
    // when its copy ends.
    if (copying_ > 0) return;
    bool freed = false;
    while (!blocks_.empty()) {
        const uint64_t b = block_begin(first_block_), e = block_end(first_block_);
        if (gate_->hashed() < e) break;
        // Read, or never to be read: the readers are done with the file, or
        // one waits beyond all this window can hold.
        RangeSet left;
        left.add({b, e});
        for (const auto& r : consumed_.ranges()) left.remove(r);
        // Worked out anew for each block, because grow_locked may have just moved the held end far
        // enough to spare the unread bytes.
        const bool beyond = demand_ > held_end_locked();
        if (!left.empty() && !finishing_ && !beyond) break;
        pool_.give(blocks_.front());
        blocks_.pop_front();
        ++first_block_;
        freed = true;
        // The block given back may be room enough ahead: bytes not read yet
        // go only while it is not.
        grow_locked();
    }
    // Called with mu_ held, so room_ must not call straight back into limit or anything else that
    // locks it.
    if (freed && room_) room_();
}

// With begin_ 100 and blocks of 4096, a visit of [0, 5000) feeds [0, 100) from the head, then
// [100, 4196) and [4196, 5000) from two blocks.
Status WindowSink::visit(uint64_t from, uint64_t to, const OrderedHasher::Feed& feed) {
    if (from < begin_) {
        const uint64_t n = std::min(to, begin_) - from;
        feed(std::span<const uint8_t>(head_.data() + from, static_cast<size_t>(n)));
        from += n;
    }
    while (from < to) {
        const uint64_t k = (from - begin_) / block_;
        const uint64_t n = std::min(to, block_end(k)) - from;
        const uint8_t* p;
        {
            // Not given back before it is hashed: only the lookup needs the lock.
            std::lock_guard lock(mu_);
            p = at_locked(from);
        }
        feed(std::span<const uint8_t>(p, static_cast<size_t>(n)));
        from += n;
    }
    return {};
}

Result<bool> WindowSink::read(uint64_t offset, std::span<uint8_t> dst) {
    // The length is compared with what is left after offset, so no sum can overflow. Outside the
    // range is an error, whereas false only sends the caller to fetch the bytes alone.
    if (offset < begin_ || offset > end_ || dst.size() > end_ - offset) {
        return fail(HubError{.fault = HubFault::ReadOutside, .file = name_});
    }
    if (dst.empty()) return true;
    const uint64_t x = offset, y = offset + dst.size();
    std::unique_lock lock(mu_);
    // A read this large would take more than half the window.
    if (dst.size() > share_ / 2) return false;
    for (;;) {
        if (error_) return std::unexpected(*error_);
        // Checked before the arrivals, which do not tell whether a block is still held; at_locked
        // would index before the front.
        if (x < block_begin(first_block_)) return false;  // let go already
        const auto& got = gate_->got().ranges();
        // Finds the last range starting at or before x; the read is served only if that one range
        // reaches y. With [0, 100) and [200, 300) arrived, a read of [220, 260) passes and one of
        // [80, 220) waits.
        auto it = std::upper_bound(got.begin(), got.end(), x, [](uint64_t v, const ByteRange& r) { return v < r.begin; });
        if (it != got.begin() && std::prev(it)->end >= y) break;
        if (y > demand_) {
            // Room ahead if there is any; else the oldest hashed bytes go,
            // as many as it takes.
            demand_ = y;
            if (grow_locked()) {
                lock.unlock();
                if (room_) room_();
                lock.lock();
                // The lock was let go for room_, so everything is checked again. demand_ now
                // covers y, so the next round waits unless the bytes have come.
                continue;
            }
            release_locked();
            // Making room may have let go the very bytes this read wants.
            if (x < block_begin(first_block_)) return false;
        }
        cv_.wait(lock);
    }
    std::vector<std::pair<const uint8_t*, size_t>> runs;
    for (uint64_t at = x; at < y;) {
        const uint64_t k = (at - begin_) / block_;
        const size_t n = static_cast<size_t>(std::min(y, block_end(k)) - at);
        runs.push_back({at_locked(at), n});
        at += n;
    }
    // Keeps release_locked from giving these blocks back during the copy below.
    ++copying_;
    lock.unlock();
    size_t done = 0;
    for (auto [p, n] : runs) {
        std::memcpy(dst.data() + done, p, n);
        done += n;
    }
    lock.lock();
    --copying_;
    consumed_.add({x, y});
    release_locked();
    return true;
}

Status WindowSink::finish() {
    std::unique_lock lock(mu_);
    // From now on hashed blocks go even if unread, so the rest of the file can pass through
    // without readers.
    finishing_ = true;
    release_locked();
    cv_.wait(lock, [&] { return error_.has_value() || outcome_.has_value(); });
    if (error_) return std::unexpected(*error_);
    // The hasher needs mu_ in visit and hashed_to, so the verdict is asked for without holding it.
    lock.unlock();
    return gate_->verdict(end_, name_, HubFault::StreamHashDiffers);
}

void WindowSink::set_share(uint64_t share) {
    {
        std::lock_guard lock(mu_);
        share_ = std::max(share, block_);
    }
    // Called after unlocking, so that room_ can lead to limit, where the new share takes effect. A
    // smaller share takes back no block already held.
    if (room_) room_();
}

}  // namespace kelvamoor

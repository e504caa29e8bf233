// The SHA-256 of a file whose bytes arrive in any order, as its disk or
// window sink keeps it: the bytes that have come in order from the start
// (the ready prefix) are hashed beside the transfer on a thread of their
// own (ordered_hasher.h), read back from wherever their owner stores them;
// a file that comes faster than it can be hashed is held back until the
// hash catches up; the verdict compares the whole file's hash with what the
// Hub announced.
//
// The owner calls it from one thread at a time (the scheduler's loop, or
// under its own lock); hashed() and the callbacks come from the hasher's
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/run_error.h"
#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/ordered_hasher.h"

namespace kelvamoor {

class HashGate {
public:
    // How far the bytes that came in order may run ahead of the hash.
    static constexpr uint64_t kLead = uint64_t{32} << 20;

    // Without an announced SHA-256 nothing is hashed (the arrivals are still
    // kept). `room` is told when bytes held back may come again;
    // `hashed_to` whenever the hash has moved on.
    HashGate(std::optional<Sha256> announced, OrderedHasher::Visit read, std::function<void()> room,
             std::function<void(uint64_t)> hashed_to = {}, uint64_t lead = kLead);
    ~HashGate();
    HashGate(const HashGate&) = delete;
    HashGate& operator=(const HashGate&) = delete;

    // Bytes [offset, offset + n) arrived.
    void arrived(uint64_t offset, uint64_t n);
    const RangeSet& got() const { return got_; }
    // Every byte before it has come.
    uint64_t ready() const { return ready_; }
    // Every byte before it is hashed (all that is ready, without a hash).
    uint64_t hashed() const;

    // Whether bytes at `offset` are taken now. When the bytes that came in
    // order run ahead of the hash by more than the lead, nothing is; when
    // the hash lags by that much only because bytes that had come out of
    // order joined them, only the bytes that do not carry the file on in
    // order wait (a slow link then keeps its pace). The hash has the ready
    // bytes to work on meanwhile, and tells `room` once it has caught up by
    // half; unless it has stopped, when nothing is held.
    bool taking(uint64_t offset);

    // Once every byte of [0, size) is ready: the whole file's hash against
    // the announced one. A mismatch is `mismatch` (for a file downloaded or
    // streamed), naming `file`.
    Status verdict(uint64_t size, const std::string& file, HubFault mismatch);

private:
    bool held(uint64_t offset) const;
    void on_hashed(uint64_t hashed);

    const std::optional<Sha256> announced_;
    const std::function<void()> room_;
    const std::function<void(uint64_t)> hashed_to_;
    const uint64_t lead_;
    RangeSet got_;
    std::atomic<uint64_t> ready_{0};
    std::atomic<uint64_t> joined_{0};  // the ready mark after bytes that had come out of order joined it
    std::atomic<bool> held_back_{false};
    std::unique_ptr<OrderedHasher> hasher_;
};

}  // namespace kelvamoor

// The SHA-256 of a file computed beside its transfer: a thread of its own
// hashes the bytes in file order as far as they have arrived, reading them
// from wherever their owner keeps them (the file on disk, a window in
// memory), so that receiving and hashing run on two cores at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "common/run_error.h"
#include "hf_downloader/remote_file.h"
#include "hf_downloader/sha256.h"

namespace kelvamoor {

class OrderedHasher {
public:
    // Hands the bytes [from, to) to `feed`, in order, in pieces of its
    // choosing. Called on the hasher's thread, never for bytes before the
    // ready mark.
    using Feed = std::function<void(std::span<const uint8_t>)>;
    using Visit = std::function<Status(uint64_t from, uint64_t to, const Feed& feed)>;

    // `hashed` is told (on the hasher's thread) every time the hash has
    // moved on; the owner may then let those bytes go.
    OrderedHasher(Visit visit, std::function<void(uint64_t hashed)> hashed = {});
    ~OrderedHasher();
    OrderedHasher(const OrderedHasher&) = delete;
    OrderedHasher& operator=(const OrderedHasher&) = delete;

    // Bytes before `ready` have all arrived and may be hashed.
    void advance(uint64_t ready);
    // How far the hash has come.
    uint64_t hashed() const;
    // Whether the hash moves on beside the transfer: false without a thread
    // of its own (everything is hashed in finish()) or after a failure.
    bool moving() const;
    // Waits until every byte before `size` is hashed (they must all be
    // ready by then) and gives the digest; a failure of the visitor or the
    // library ends it.
    Result<Sha256> finish(uint64_t size);

private:
    void run();

    Visit visit_;
    std::function<void(uint64_t)> on_hashed_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint64_t ready_ = 0;
    uint64_t hashed_ = 0;
    bool stopping_ = false;
    std::optional<RunError> error_;
    Sha256Hasher sha_;
    bool threaded_ = false;
    std::thread thread_;
};

}  // namespace kelvamoor

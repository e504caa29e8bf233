#include "hf_downloader/ordered_hasher.h"

#include "hf_downloader/hub_error.h"

#include <algorithm>
#include <system_error>

namespace kelvamoor {

namespace {

// The hash moves on in steps of at most this much, so that its owner
// hears of it often enough to let bytes go.
constexpr uint64_t kStep = uint64_t{4} << 20;

}  // namespace

OrderedHasher::OrderedHasher(Visit visit, std::function<void(uint64_t)> hashed)
    : visit_(std::move(visit)), on_hashed_(std::move(hashed)) {
    try {
        thread_ = std::thread([this] { run(); });
        threaded_ = true;
    } catch (const std::system_error&) {
        // No thread: finish() hashes everything itself.
    }
}

OrderedHasher::~OrderedHasher() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void OrderedHasher::advance(uint64_t ready) {
    {
        std::lock_guard lock(mu_);
        if (ready <= ready_) return;
        ready_ = ready;
    }
    cv_.notify_all();
}

uint64_t OrderedHasher::hashed() const {
    std::lock_guard lock(mu_);
    return hashed_;
}

bool OrderedHasher::moving() const {
    std::lock_guard lock(mu_);
    return threaded_ && !error_;
}

void OrderedHasher::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || error_ || ready_ > hashed_; });
        if (stopping_ || error_) return;
        const uint64_t from = hashed_, to = std::min(ready_, hashed_ + kStep);
        lock.unlock();
        Status st = visit_(from, to, [&](std::span<const uint8_t> bytes) { sha_.update(bytes.data(), bytes.size()); });
        lock.lock();
        if (!st) {
            error_ = st.error();
        } else {
            hashed_ = to;
        }
        cv_.notify_all();
        if (st && on_hashed_) {
            lock.unlock();
            on_hashed_(to);
            lock.lock();
        }
    }
}

Result<Sha256> OrderedHasher::finish(uint64_t size) {
    advance(size);
    if (thread_.joinable()) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return error_ || hashed_ >= size; });
        if (error_) return std::unexpected(*error_);
        stopping_ = true;
        lock.unlock();
        cv_.notify_all();
        thread_.join();
    } else {
        std::lock_guard lock(mu_);
        if (hashed_ < size) {
            auto st = visit_(hashed_, size, [&](std::span<const uint8_t> b) { sha_.update(b.data(), b.size()); });
            if (!st) return std::unexpected(st.error());
            hashed_ = size;
        }
    }
    auto digest = sha_.finish();
    if (!digest) return fail(HubError{HubFault::HashFailed});
    return *digest;
}

}  // namespace kelvamoor

#include "hf_downloader/hash_gate.h"

#include <algorithm>

namespace kelvamoor {

HashGate::HashGate(std::optional<Sha256> announced, OrderedHasher::Visit read, std::function<void()> room,
                   std::function<void(uint64_t)> hashed_to, uint64_t lead)
    : announced_(announced), room_(std::move(room)), hashed_to_(std::move(hashed_to)), lead_(lead) {
    if (announced_) {
        hasher_ = std::make_unique<OrderedHasher>(std::move(read), [this](uint64_t h) { on_hashed(h); });
    }
}

// The hasher's thread ends before the gate's members go.
HashGate::~HashGate() { hasher_.reset(); }

void HashGate::arrived(uint64_t offset, uint64_t n) {
    if (n == 0) return;
    got_.add({offset, offset + n});
    const uint64_t prefix = got_.prefix_end();
    if (prefix <= ready_) return;
    // Bytes that had come out of order now carry the file on too.
    if (prefix > offset + n) joined_ = prefix;
    ready_ = prefix;
    if (hasher_) hasher_->advance(prefix);
}

uint64_t HashGate::hashed() const { return hasher_ ? hasher_->hashed() : ready_.load(); }

bool HashGate::held(uint64_t offset) const {
    const uint64_t hashed = hasher_->hashed(), ready = ready_;
    return ready - std::max<uint64_t>(hashed, joined_) > lead_ || (offset != ready && ready - hashed > lead_);
}

bool HashGate::taking(uint64_t offset) {
    if (!hasher_ || !held(offset) || !hasher_->moving()) return true;
    held_back_ = true;
    return !held(offset);  // the hash may just have caught up
}

void HashGate::on_hashed(uint64_t hashed) {
    // Bytes are taken again once the hash has caught up by half.
    if (held_back_ && ready_ - std::max<uint64_t>(hashed, joined_) <= lead_ / 2) {
        held_back_ = false;
        if (room_) room_();
    }
    if (hashed_to_) hashed_to_(hashed);
}

Status HashGate::verdict(uint64_t size, const std::string& file, HubFault mismatch) {
    if (!announced_) return {};
    auto digest = hasher_->finish(size);
    if (!digest) return fail(HubError{.fault = HubFault::HashUnread, .file = file, .cause = digest.error()});
    if (*digest != *announced_) return fail(HubError{.fault = mismatch, .file = file, .got = *digest, .want = *announced_});
    return {};
}

}  // namespace kelvamoor

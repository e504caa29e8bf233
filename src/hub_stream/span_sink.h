// A sink that takes the bytes of one range into a buffer of its own, and
// tells whether every byte of it came.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "common/run_error.h"
#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/transfer.h"

namespace kelvamoor {

class SpanSink final : public RangeSink {
public:
    // `dst` holds the bytes from file offset `offset` on.
    SpanSink(uint64_t offset, std::span<uint8_t> dst) : offset_(offset), dst_(dst) {}
    Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
        if (offset < offset_ || offset - offset_ > dst_.size() || bytes.size() > dst_.size() - (offset - offset_)) {
            return fail("байты вне запрошенного диапазона");
        }
        std::memcpy(dst_.data() + (offset - offset_), bytes.data(), bytes.size());
        got_.add({offset - offset_, offset - offset_ + bytes.size()});
        return {};
    }
    bool complete() const { return got_.total() == dst_.size(); }

private:
    uint64_t offset_;
    std::span<uint8_t> dst_;
    RangeSet got_;
};

}  // namespace kelvamoor

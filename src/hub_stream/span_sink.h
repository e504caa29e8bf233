// A sink that takes the bytes of one range of a file into a buffer of its
// own: a header, or bytes a window no longer holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "common/run_error.h"
#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/scheduler.h"

namespace kelvamoor {

class SpanSink final : public FileSink {
public:
    // `dst` holds the bytes from file offset `offset` on.
    SpanSink(uint64_t offset, std::span<uint8_t> dst) : offset_(offset), dst_(dst) {}
    Result<std::vector<ByteRange>> plan(const RemoteFile&, uint64_t, bool) override {
        return std::vector<ByteRange>{{offset_, offset_ + dst_.size()}};
    }
    Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
        if (offset < offset_ || offset - offset_ > dst_.size() || bytes.size() > dst_.size() - (offset - offset_)) {
            return fail(HubError{HubFault::OutsideRange});
        }
        std::memcpy(dst_.data() + (offset - offset_), bytes.data(), bytes.size());
        return {};
    }

private:
    uint64_t offset_;
    std::span<uint8_t> dst_;
};

}  // namespace kelvamoor

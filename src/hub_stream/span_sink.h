// A sink that takes the bytes of one range of a file into a buffer of its
// owner: a file's first bytes (its header), or bytes a window no longer
// holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/run_error.h"
#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/scheduler.h"

namespace kelvamoor {

class SpanSink final : public FileSink {
public:
    // `dst` takes the file's bytes from `offset` on, as many as the file
    // has. With `ranged_only` (the file's name) a server that answers with
    // the whole file instead of the range is refused.
    // `on_announced` hears what the Hub's redirect tells of the file.
    SpanSink(uint64_t offset, std::span<uint8_t> dst, std::optional<std::string> ranged_only = std::nullopt,
             std::function<void(const RemoteFile&)> on_announced = {})
        : offset_(offset), dst_(dst), ranged_only_(std::move(ranged_only)), on_announced_(std::move(on_announced)),
          got_(dst.size()) {}

    void announced(const RemoteFile& remote) override {
        if (on_announced_) on_announced_(remote);
    }
    Result<std::vector<ByteRange>> plan(const RemoteFile& remote, uint64_t, bool) override {
        if (ranged_only_ && (!remote.range || !remote.size || remote.encoded)) {
            return fail(HubError{.fault = HubFault::WholeOnly, .file = *ranged_only_});
        }
        got_ = dst_.size();
        if (remote.size) got_ = std::min<uint64_t>(got_, *remote.size > offset_ ? *remote.size - offset_ : 0);
        return std::vector<ByteRange>{{offset_, offset_ + got_}};
    }
    Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
        if (offset < offset_ || offset - offset_ > got_ || bytes.size() > got_ - (offset - offset_)) {
            return fail(HubError{HubFault::OutsideRange});
        }
        std::memcpy(dst_.data() + (offset - offset_), bytes.data(), bytes.size());
        return {};
    }
    // How many bytes the file had for the buffer (all of them, when the
    // file was known and never planned).
    uint64_t got() const { return got_; }

private:
    uint64_t offset_;
    std::span<uint8_t> dst_;
    std::optional<std::string> ranged_only_;
    std::function<void(const RemoteFile&)> on_announced_;
    uint64_t got_;
};

}  // namespace kelvamoor

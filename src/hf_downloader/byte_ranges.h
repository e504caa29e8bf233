// Sets of byte ranges: what of a file has arrived and what is still wanted.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvamoor {

// Bytes [begin, end) of a file.
struct ByteRange {
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t size() const { return end - begin; }
    bool operator==(const ByteRange&) const = default;
};

// Disjoint, sorted ranges; touching ranges are joined.
class RangeSet {
public:
    void add(ByteRange r);
    // Takes `r` out of the set.
    void remove(ByteRange r);
    const std::vector<ByteRange>& ranges() const { return ranges_; }
    uint64_t total() const;
    // End of the range that starts at 0 (0 when there is none).
    uint64_t prefix_end() const;
    // The parts of [0, size) not in the set.
    std::vector<ByteRange> missing(uint64_t size) const;
    void clear() { ranges_.clear(); }
    bool empty() const { return ranges_.empty(); }

private:
    std::vector<ByteRange> ranges_;
};

}  // namespace kelvamoor

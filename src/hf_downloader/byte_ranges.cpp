/*
 * Keeps a vector of sorted, disjoint ranges with a gap between neighbours. add() joins and
 * remove() splits to preserve that, and missing() relies on it to find the gaps in one pass.
 */
#include "hf_downloader/byte_ranges.h"

#include <algorithm>

namespace kelvamoor {

void RangeSet::add(ByteRange r) {
    if (r.begin >= r.end) return;
    // First range that ends at or after r.begin may touch r.
    auto it = std::lower_bound(ranges_.begin(), ranges_.end(), r.begin,
                               [](const ByteRange& x, uint64_t b) { return x.end < b; });
    // Touching counts as overlap: adding [5, 10) to [0, 5) and [10, 12) absorbs both, leaving [0,
    // 12).
    auto last = it;
    while (last != ranges_.end() && last->begin <= r.end) {
        r.begin = std::min(r.begin, last->begin);
        r.end = std::max(r.end, last->end);
        ++last;
    }
    it = ranges_.erase(it, last);
    ranges_.insert(it, r);
}

void RangeSet::remove(ByteRange r) {
    if (r.begin >= r.end) return;
    std::vector<ByteRange> out;
    // Only one range can split in two, as when [0, 10) less [3, 5) gives [0, 3) and [5, 10).
    out.reserve(ranges_.size() + 1);
    for (const auto& x : ranges_) {
        if (x.end <= r.begin || x.begin >= r.end) {
            out.push_back(x);
            continue;
        }
        if (x.begin < r.begin) out.push_back({x.begin, r.begin});
        if (x.end > r.end) out.push_back({r.end, x.end});
    }
    ranges_ = std::move(out);
}

uint64_t RangeSet::total() const {
    uint64_t n = 0;
    for (const auto& r : ranges_) n += r.size();
    return n;
}

uint64_t RangeSet::prefix_end() const {
    return !ranges_.empty() && ranges_.front().begin == 0 ? ranges_.front().end : 0;
}

std::vector<ByteRange> RangeSet::missing(uint64_t size) const {
    std::vector<ByteRange> out;
    uint64_t at = 0;
    for (const auto& r : ranges_) {
        if (r.begin >= size) break;
        if (r.begin > at) out.push_back({at, r.begin});
        // May pass size when a range reaches beyond it; then no tail is added.
        at = std::max(at, r.end);
    }
    if (at < size) out.push_back({at, size});
    return out;
}

}  // namespace kelvamoor

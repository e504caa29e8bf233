#include "hf_downloader/segments.h"

#include <algorithm>

namespace kelvamoor {

namespace {

// a + b, or UINT64_MAX where that would not fit.
uint64_t add_capped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

void SegmentPlan::reset(const std::vector<ByteRange>& wanted) {
    untaken_.clear();
    arrived_.clear();
    for (const auto& r : wanted) untaken_.add(r);
    segs_.clear();
}

void SegmentPlan::take(ByteRange r) { untaken_.remove(r); }

std::optional<SegmentPlan::Assignment> SegmentPlan::claim(uint64_t begin) {
    for (const auto& r : untaken_.ranges()) {
        if (r.begin <= begin && begin < r.end) {
            const ByteRange got{begin, std::min(r.end, add_capped(begin, settings_.chunk))};
            take(got);
            const Id id = next_id_++;
            segs_[id] = Seg{got.begin, got.end};
            return Assignment{id, got, std::nullopt};
        }
    }
    return std::nullopt;
}

std::optional<SegmentPlan::Assignment> SegmentPlan::next(uint64_t limit,
                                                         const std::function<uint64_t(Id)>& head_start) {
    if (!untaken_.empty()) {
        const ByteRange& first = untaken_.ranges().front();
        if (first.begin < limit) {
            const ByteRange got{first.begin, std::min({first.end, add_capped(first.begin, settings_.chunk), limit})};
            take(got);
            const Id id = next_id_++;
            segs_[id] = Seg{got.begin, got.end};
            return Assignment{id, got, std::nullopt};
        }
    }
    // Half of the segment with the most to come, when both halves are worth
    // a request of their own.
    Seg* busiest = nullptr;
    Id busiest_id = 0;
    for (auto& [id, s] : segs_) {
        if (s.waiting) continue;
        if (!busiest || s.end - s.pos > busiest->end - busiest->pos) {
            busiest = &s;
            busiest_id = id;
        }
    }
    if (!busiest || busiest->end - busiest->pos < 2 * settings_.min_split) return std::nullopt;
    const uint64_t left = busiest->end - busiest->pos;
    const uint64_t ahead = head_start ? std::min(head_start(busiest_id), left) : 0;
    const uint64_t mid = busiest->pos + (left + ahead) / 2;
    if (busiest->end - mid < settings_.min_split) return std::nullopt;
    const ByteRange got{mid, busiest->end};
    busiest->end = mid;
    const Id id = next_id_++;
    segs_[id] = Seg{got.begin, got.end};
    return Assignment{id, got, busiest_id};
}

void SegmentPlan::extend(Id id) {
    auto it = segs_.find(id);
    if (it == segs_.end()) return;
    for (const auto& r : untaken_.ranges()) {
        if (r.begin == it->second.end) {
            it->second.end = r.end;
            untaken_.remove(r);
            return;
        }
    }
}

void SegmentPlan::arrived(Id id, uint64_t n) {
    auto it = segs_.find(id);
    if (it == segs_.end() || n == 0) return;
    Seg& s = it->second;
    n = std::min(n, s.end - s.pos);
    arrived_.add({s.pos, s.pos + n});
    s.pos += n;
}

void SegmentPlan::release(Id id) {
    auto it = segs_.find(id);
    if (it == segs_.end()) return;
    if (it->second.pos < it->second.end) untaken_.add({it->second.pos, it->second.end});
    segs_.erase(it);
}

void SegmentPlan::set_waiting(Id id, bool waiting) {
    if (auto it = segs_.find(id); it != segs_.end()) it->second.waiting = waiting;
}

ByteRange SegmentPlan::segment(Id id) const {
    auto it = segs_.find(id);
    if (it == segs_.end()) return {};
    return {it->second.pos, it->second.end};
}

bool SegmentPlan::done() const {
    if (!untaken_.empty()) return false;
    for (const auto& [id, s] : segs_) {
        if (s.pos < s.end) return false;
    }
    return true;
}

}  // namespace kelvamoor

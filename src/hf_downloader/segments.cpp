/*
 * Tracks which bytes of a file are still wanted and which segment is to bring them. A wanted byte
 * that has not arrived is either in the untaken set or in a segment, between its position and its
 * end. Claiming, taking and extending move bytes from the set into segments, and releasing moves
 * the remainder back; between resets only arrivals lower the total left. Nothing here locks, so
 * calls that change a plan must not overlap with others. The functions at the end keep no state.
 */
#include "hf_downloader/segments.h"

#include <algorithm>

namespace kelvamoor {

namespace {

// a + b, or UINT64_MAX where that would not fit.
uint64_t add_capped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// What of a cut request may be in flight beside the half it gives up.
constexpr uint64_t kInFlightShare = 16;

}  // namespace

void SegmentPlan::reset(const std::vector<ByteRange>& wanted) {
    untaken_.clear();
    left_ = 0;
    for (const auto& r : wanted) {
        untaken_.add(r);
        left_ += r.size();
    }
    segs_.clear();
}

SegmentPlan::Assignment SegmentPlan::add(ByteRange r, std::optional<Id> split_from) {
    // The counter runs on through a reset, so a late call with an id from before it finds no
    // segment.
    const Id id = next_id_++;
    segs_[id] = Seg{r.begin, r.end};
    return Assignment{id, r, split_from};
}

std::optional<SegmentPlan::Assignment> SegmentPlan::claim(uint64_t begin, uint64_t most) {
    for (const auto& r : untaken_.ranges()) {
        if (r.begin <= begin && begin < r.end) {
            // A `most` of 0 counts as 1, so the segment is never empty; the capped sum lets
            // UINT64_MAX stand for no bound without wrapping.
            const ByteRange got{begin, std::min(r.end, add_capped(begin, std::max<uint64_t>(most, 1)))};
            untaken_.remove(got);
            return add(got);
        }
    }
    return std::nullopt;
}

std::optional<SegmentPlan::Assignment> SegmentPlan::take(uint64_t limit, uint64_t most, uint64_t least) {
    if (untaken_.empty()) return std::nullopt;
    const ByteRange& first = untaken_.ranges().front();
    if (first.begin >= limit) return std::nullopt;
    uint64_t end = std::min(first.end, add_capped(first.begin, std::max<uint64_t>(most, 1)));
    // With 100 untaken bytes from 0, `most` 40 and `least` 70, the 60 left over are too few, so
    // the end moves from 40 to 100; a `limit` of 90 then still cuts it to 90.
    if (first.end - end < least) end = first.end;
    const ByteRange got{first.begin, std::min(end, limit)};
    untaken_.remove(got);
    return add(got);
}

std::optional<SegmentPlan::Id> SegmentPlan::busiest() const {
    std::optional<Id> best;
    uint64_t most = 0;
    for (const auto& [id, s] : segs_) {
        if (s.wait || s.end - s.pos <= most) continue;
        best = id;
        most = s.end - s.pos;
    }
    return best;
}

std::optional<SegmentPlan::Assignment> SegmentPlan::split(Id id, uint64_t at) {
    auto it = segs_.find(id);
    // A cut at either edge would leave one side empty, so `at` must lie strictly inside what is
    // still to come.
    if (it == segs_.end() || at <= it->second.pos || at >= it->second.end) return std::nullopt;
    const ByteRange rest{at, it->second.end};
    it->second.end = at;
    return add(rest, id);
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
    if (it == segs_.end()) return;
    // Surplus bytes are not counted, which keeps the position within the end and the total left
    // from wrapping below zero.
    n = std::min(n, it->second.end - it->second.pos);
    it->second.pos += n;
    left_ -= n;
}

void SegmentPlan::release(Id id) {
    auto it = segs_.find(id);
    if (it == segs_.end()) return;
    if (it->second.pos < it->second.end) untaken_.add({it->second.pos, it->second.end});
    segs_.erase(it);
}

void SegmentPlan::wait(Id id, Wait w) {
    if (auto it = segs_.find(id); it != segs_.end()) it->second.wait = w;
}

void SegmentPlan::resume(Id id) {
    if (auto it = segs_.find(id); it != segs_.end()) it->second.wait.reset();
}

std::optional<SegmentPlan::Wait> SegmentPlan::waiting(Id id) const {
    auto it = segs_.find(id);
    return it == segs_.end() ? std::nullopt : it->second.wait;
}

std::vector<SegmentPlan::Id> SegmentPlan::due(Clock::time_point now) const {
    std::vector<std::pair<uint64_t, Id>> ready;
    for (const auto& [id, s] : segs_) {
        if (s.wait && s.wait->when <= now) ready.push_back({s.pos, id});
    }
    std::sort(ready.begin(), ready.end());
    std::vector<Id> out;
    for (const auto& [pos, id] : ready) out.push_back(id);
    return out;
}

std::optional<SegmentPlan::Clock::time_point> SegmentPlan::next_due() const {
    std::optional<Clock::time_point> first;
    for (const auto& [id, s] : segs_) {
        if (s.wait && (!first || s.wait->when < *first)) first = s.wait->when;
    }
    return first;
}

ByteRange SegmentPlan::segment(Id id) const {
    auto it = segs_.find(id);
    if (it == segs_.end()) return {};
    return {it->second.pos, it->second.end};
}

bool SegmentPlan::done() const {
    if (!untaken_.empty()) return false;
    // A segment stays listed after its last byte until it is released, so the positions decide,
    // not an empty map.
    return std::all_of(segs_.begin(), segs_.end(), [](const auto& s) { return s.second.pos >= s.second.end; });
}

uint64_t range_share(uint64_t work_left, unsigned connections, uint64_t least, uint64_t most) {
    const uint64_t n = std::max(1u, connections);
    // Rounds up without a sum that could overflow: 10 bytes over 3 connections give 4. Below,
    // `most` is applied after `least` and wins if they conflict.
    const uint64_t share = work_left / n + (work_left % n != 0);
    return std::max<uint64_t>(1, std::min(std::max(share, least), most));
}

bool shares_connections(const ShareCase& c) {
    return c.may_share && c.connections > 1 && c.size && !c.encoded && !c.ranges_refused && *c.size >= c.parallel_min;
}

std::optional<uint64_t> cut_point(const Straggler& s, uint64_t least) {
    if (s.end <= s.pos || s.rate <= 0 || s.others_rate <= 0) return std::nullopt;
    const uint64_t left = s.end - s.pos;
    if (left < 2 * least) return std::nullopt;
    const double own_time = static_cast<double>(left) / s.rate;
    const double half_time = s.trip + static_cast<double>(left) / 2 / s.others_rate;
    if (own_time <= 2 * half_time) return std::nullopt;
    // Both end together: the segment's own connection up to the cut at its
    // rate, the new one from there at the others' rate after a round trip.
    const double own = 1 / s.rate, other = 1 / s.others_rate;
    // With pos 0, end 100, rate 1, others' rate 9 and trip 1 this gives 10.9: the old connection
    // needs 10.9 seconds, the new one 1 + 89.1 / 9, the same.
    const double cut = (s.trip + static_cast<double>(s.end) * other + static_cast<double>(s.pos) * own) / (own + other);
    const uint64_t at = std::clamp<uint64_t>(static_cast<uint64_t>(cut), s.pos, s.end);
    // What it has in flight: what it brings in a round trip.
    const uint64_t in_flight = static_cast<uint64_t>(s.rate * s.trip);
    // That example, cut at 10, has 1 byte in flight against 90 / 16 = 5 and passes if `least` is
    // at most 10. A trip of 10 puts the cut near 19 with 10 bytes in flight, and is refused.
    if (at - s.pos < least || s.end - at < least || in_flight > (s.end - at) / kInFlightShare) return std::nullopt;
    return at;
}

}  // namespace kelvamoor

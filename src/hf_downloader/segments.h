// The bytes of one file as the transfer scheduler shares them among
// connections: which are still wanted and nobody fetches, which are on
// their way over which request, and what a connection that falls idle
// should ask for next. Pure bookkeeping: no network, no threads.
//
// An idle connection takes the lowest bytes nobody fetches, up to a chunk
// of many MiB (so that a busy connection keeps one request open for long,
// and the bytes still arrive roughly in file order, as the hash and a
// streaming reader want them). When nothing is left untaken it takes over
// the second half of the segment with the most bytes still to come, whose
// request then ends where that half begins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "hf_downloader/byte_ranges.h"

namespace kelvamoor {

class SegmentPlan {
public:
    using Id = uint32_t;

    struct Settings {
        // Most bytes a connection is handed at once from the untaken ones.
        uint64_t chunk = uint64_t{32} << 20;
        // A segment is halved only when both halves get at least this much:
        // a new request costs a round trip, worth it only for enough bytes.
        uint64_t min_split = uint64_t{1} << 20;
    };

    // A range handed to a connection; `split_from` names the segment it was
    // taken from, whose end is now `range.begin`.
    struct Assignment {
        Id id;
        ByteRange range;
        std::optional<Id> split_from;
    };

    SegmentPlan() = default;
    explicit SegmentPlan(Settings settings) : settings_(settings) {}
    void configure(Settings settings) { settings_ = settings; }

    // Starts over with these bytes wanted (sorted, disjoint); segments
    // already handed out are forgotten (their ids are never given again).
    void reset(const std::vector<ByteRange>& wanted);

    // A segment for bytes that a request already on its way brings (the
    // first request of a file, whose reply starts at `begin`): as much of
    // the untaken bytes from `begin` on as one chunk holds. Nothing when
    // `begin` is not wanted.
    std::optional<Assignment> claim(uint64_t begin);

    // Work for an idle connection: untaken bytes below `limit` (no range
    // reaches past it), else half of the busiest segment. Segments marked
    // waiting are never halved. `head_start(id)` tells how many bytes a
    // segment's own connection will still bring while the new request
    // waits for its first byte: the halves are cut so that both end
    // together.
    std::optional<Assignment> next(uint64_t limit = UINT64_MAX,
                                   const std::function<uint64_t(Id)>& head_start = nullptr);

    // A segment grows over the untaken bytes right after it (a request for
    // the whole file that goes on alone).
    void extend(Id id);

    // Bytes of a segment arrived, in order from its position.
    void arrived(Id id, uint64_t n);
    // The segment's request ended for good: what it had not brought is
    // untaken again.
    void release(Id id);
    // A segment whose request failed waits for its next attempt: it keeps
    // its bytes, and nobody takes them over meanwhile.
    void set_waiting(Id id, bool waiting);

    // Where a segment stands: [pos, end).
    ByteRange segment(Id id) const;
    bool has(Id id) const { return segs_.contains(id); }
    bool done() const;  // every wanted byte arrived

private:
    struct Seg {
        uint64_t pos = 0;
        uint64_t end = 0;
        bool waiting = false;
    };

    void take(ByteRange r);

    Settings settings_;
    RangeSet untaken_;   // wanted, not arrived, in no segment
    RangeSet arrived_;   // wanted and arrived
    std::map<Id, Seg> segs_;
    Id next_id_ = 1;
};

}  // namespace kelvamoor

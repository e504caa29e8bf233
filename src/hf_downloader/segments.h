// The bytes of one file as the transfer scheduler shares them among
// connections, and the rules for sharing them: which bytes are still
// wanted and nobody fetches, which are on their way over which request,
// which wait for their next attempt; how many bytes a connection is handed
// at once, whether a file is shared at all, and when a busy segment is
// worth cutting for an idle connection. Pure bookkeeping and arithmetic:
// no network, no threads.
//
// Every request asks for a closed range and gets it whole: a connection is
// handed an equal share of all the work left (so that the connections end
// together and each makes as few requests as it can), up to a bound that
// keeps the bytes coming roughly in file order (as the hash and a streaming
// reader want them). A request is cut short only
// for a connection much slower than the rest, where what it has in flight is
// little: what a cut request had on its way is never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "hf_downloader/byte_ranges.h"

namespace kelvamoor {

class SegmentPlan {
public:
    using Id = uint32_t;
    using Clock = std::chrono::steady_clock;

    // A range handed to a request; `split_from` names the segment it was
    // taken from, whose end is now `range.begin`.
    struct Assignment {
        Id id;
        ByteRange range;
        std::optional<Id> split_from = {};
    };

    // When a segment whose request failed is asked again, and whether
    // through the Hub (for a new storage link).
    struct Wait {
        Clock::time_point when;
        bool via_hub = false;
    };

    // Starts over with these bytes wanted (sorted, disjoint); segments
    // already handed out are forgotten (their ids are never given again).
    void reset(const std::vector<ByteRange>& wanted);

    // A segment for bytes that a request already on its way brings (the
    // first request of a file, whose reply starts at `begin`): at most
    // `most` of the untaken bytes from `begin` on. Nothing when `begin` is
    // not wanted.
    std::optional<Assignment> claim(uint64_t begin, uint64_t most);
    // Work for an idle connection: the lowest untaken bytes, at most `most`
    // of them and none from `limit` on; what would be left of their run
    // after them goes along when it is shorter than `least` (no request
    // for a sliver of a file).
    std::optional<Assignment> take(uint64_t limit, uint64_t most, uint64_t least = 0);
    // The segment with the most bytes still to come of those whose request
    // is running (not waiting).
    std::optional<Id> busiest() const;
    // The bytes of segment `id` from `at` on become a segment of their own;
    // the first one ends there.
    std::optional<Assignment> split(Id id, uint64_t at);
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
    void wait(Id id, Wait w);
    void resume(Id id);
    std::optional<Wait> waiting(Id id) const;
    // The waiting segments whose time has come, in file order.
    std::vector<Id> due(Clock::time_point now) const;
    // When the next waiting segment is due.
    std::optional<Clock::time_point> next_due() const;

    // Where a segment stands: [pos, end).
    ByteRange segment(Id id) const;
    bool has(Id id) const { return segs_.contains(id); }
    bool done() const;                  // every wanted byte arrived
    uint64_t left() const { return left_; }  // wanted bytes not arrived yet

private:
    struct Seg {
        uint64_t pos = 0;
        uint64_t end = 0;
        std::optional<Wait> wait = {};
    };

    Assignment add(ByteRange r, std::optional<Id> split_from = std::nullopt);

    RangeSet untaken_;  // wanted, not arrived, in no segment
    std::map<Id, Seg> segs_;
    uint64_t left_ = 0;
    Id next_id_ = 1;
};

// How many bytes a connection is handed at once: an equal share of all the
// work left over all connections (so that they end together), at least
// `least` (a request costs a round trip), at most `most`.
uint64_t range_share(uint64_t work_left, unsigned connections, uint64_t least, uint64_t most);

// Whether a file is shared among connections: several of them, a known
// size from `parallel_min` on, its bytes as they are stored (not encoded),
// a server that answers ranges (as far as known), and a request that
// allows it (a listing, a header or bytes fetched on their own do not).
struct ShareCase {
    unsigned connections = 1;
    uint64_t parallel_min = 0;
    std::optional<uint64_t> size = {};
    bool encoded = false;
    bool ranges_refused = false;
    bool may_share = true;
};
bool shares_connections(const ShareCase& c);

// A busy segment [pos, end) and what is known of its connection: the rate
// it brings bytes at, the rate the other connections do, and the round
// trip a new request waits for its first byte.
struct Straggler {
    uint64_t pos = 0;
    uint64_t end = 0;
    double rate = 0;         // bytes a second, its own
    double others_rate = 0;  // bytes a second, of the others
    double trip = 0;         // seconds
};
// Where the segment is cut for an idle connection: only when its own
// connection would need more than twice as long as a new request for half
// of it, both halves are worth a request (`least` bytes), and what it has
// in flight (a round trip's bytes) is little beside the half it gives up.
// The cut lets both end together.
std::optional<uint64_t> cut_point(const Straggler& s, uint64_t least);

}  // namespace kelvamoor

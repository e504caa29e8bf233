// The pure rules of resumable, retried downloads: byte-range sets, the
// resume record, which failures are retried and how long to wait, what a
// reply's head says about the file, and names in URLs.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/download.h"
#include "hf_downloader/remote_file.h"
#include "hf_downloader/resume_record.h"
#include "hf_downloader/retry_policy.h"
#include "hf_downloader/segments.h"
#include "main/reporter.h"

using namespace kelvamoor;
using std::chrono::milliseconds;

namespace {

std::vector<ByteRange> ranges_of(std::initializer_list<ByteRange> adds) {
    RangeSet set;
    for (auto r : adds) set.add(r);
    return set.ranges();
}

}  // namespace

TEST(TransferRules, RangeSetsJoinTouchingAndOverlappingRanges) {
    struct Case {
        std::initializer_list<ByteRange> adds;
        std::vector<ByteRange> want;
    } cases[] = {
        {{{0, 10}, {10, 20}}, {{0, 20}}},                        // touching
        {{{20, 30}, {0, 10}}, {{0, 10}, {20, 30}}},              // kept sorted
        {{{0, 10}, {20, 30}, {5, 25}}, {{0, 30}}},               // one bridges two
        {{{0, 10}, {20, 30}, {40, 50}, {10, 40}}, {{0, 50}}},    // fills every gap
        {{{5, 5}, {7, 3}}, {}},                                  // empty and reversed ones are nothing
        {{{0, 100}, {10, 20}}, {{0, 100}}},                      // inside
    };
    for (const auto& c : cases) EXPECT_EQ(ranges_of(c.adds), c.want);

    RangeSet set;
    set.add({10, 20});
    set.add({30, 40});
    EXPECT_EQ(set.prefix_end(), 0u);
    EXPECT_EQ(set.total(), 20u);
    EXPECT_EQ(set.missing(50), (std::vector<ByteRange>{{0, 10}, {20, 30}, {40, 50}}));
    EXPECT_EQ(set.missing(35), (std::vector<ByteRange>{{0, 10}, {20, 30}}));
    set.add({0, 10});
    EXPECT_EQ(set.prefix_end(), 20u);
    // Taking ranges out: through the middle, over an edge, across several.
    set.remove({5, 15});
    EXPECT_EQ(set.ranges(), (std::vector<ByteRange>{{0, 5}, {15, 20}, {30, 40}}));
    set.remove({18, 35});
    EXPECT_EQ(set.ranges(), (std::vector<ByteRange>{{0, 5}, {15, 18}, {35, 40}}));
    set.remove({0, 100});
    EXPECT_TRUE(set.empty());
}

TEST(TransferRules, SegmentsHandOutEveryWantedByteOnceInFileOrder) {
    // Connections taking work until none is left: the ranges cover the
    // wanted bytes exactly, in file order, none longer than asked for.
    const std::vector<ByteRange> wanted{{0, 100}, {150, 1000}, {1000, 1003}};
    for (uint64_t most : {uint64_t{1}, uint64_t{7}, uint64_t{64}, UINT64_MAX}) {
        SegmentPlan plan;
        plan.reset(wanted);
        EXPECT_EQ(plan.left(), 953u);
        RangeSet got;
        uint64_t last_end = 0, sum = 0;
        while (auto a = plan.take(UINT64_MAX, most)) {
            EXPECT_FALSE(a->split_from);
            EXPECT_LE(a->range.size(), most);
            EXPECT_LE(last_end, a->range.begin) << "out of order or overlapping";
            last_end = a->range.end;
            got.add(a->range);
            sum += a->range.size();
            plan.arrived(a->id, a->range.size());
            plan.release(a->id);
        }
        EXPECT_EQ(sum, 953u) << most;
        EXPECT_EQ(got.ranges(), (std::vector<ByteRange>{{0, 100}, {150, 1003}})) << most;
        EXPECT_TRUE(plan.done());
        EXPECT_EQ(plan.left(), 0u);
    }
    // What would be left of a run shorter than the least a request asks
    // goes along with the share before it; a longer rest stays.
    for (const auto& [least, want] : {std::pair<uint64_t, uint64_t>{0, 600}, {400, 600}, {401, 1000}, {5000, 1000}}) {
        SegmentPlan sliver;
        sliver.reset({{0, 1000}, {1200, 1300}});
        auto a = sliver.take(UINT64_MAX, 600, least);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->range, (ByteRange{0, want})) << least;
        // The rest left is there for the next connection below its limit.
        EXPECT_EQ(sliver.take(900, 600, least).has_value(), want == 600) << least;
    }
    // The first request's reply starts where it starts, and takes what it
    // may from there; taking all it may takes it all.
    SegmentPlan plan;
    plan.reset({{0, 500}});
    auto first = plan.claim(200, UINT64_MAX);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->range, (ByteRange{200, 500}));
    EXPECT_FALSE(plan.claim(600, UINT64_MAX));
    auto rest = plan.take(UINT64_MAX, UINT64_MAX);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->range, (ByteRange{0, 200}));
}

TEST(TransferRules, AnIdleConnectionTakesOverPartOfABusySegment) {
    SegmentPlan plan;
    plan.reset({{0, 300}});
    auto a = plan.take(UINT64_MAX, 100), b = plan.take(UINT64_MAX, 100), c = plan.take(UINT64_MAX, 100);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(c->range, (ByteRange{200, 300}));
    plan.arrived(a->id, 60);
    plan.arrived(c->id, 10);
    // b has the most left (100): taken over from its middle, and b ends there.
    ASSERT_EQ(plan.busiest(), b->id);
    auto d = plan.split(b->id, 150);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->split_from, b->id);
    EXPECT_EQ(d->range, (ByteRange{150, 200}));
    EXPECT_EQ(plan.segment(b->id), (ByteRange{100, 150}));
    // c (90 left) comes at a third of the others' rate, and a new request
    // waits a second for its first byte: cut so that both end together
    // (23 bytes at 1 a second, 67 at 3 after a second).
    ASSERT_EQ(plan.busiest(), c->id);
    const ByteRange cs = plan.segment(c->id);
    const auto at = cut_point({cs.begin, cs.end, 1, 3, 1}, 0);
    ASSERT_TRUE(at);
    auto e = plan.split(c->id, *at);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->range, (ByteRange{233, 300}));
    EXPECT_FALSE(plan.split(c->id, 300));  // nothing past a segment's end
    // A segment waiting for its next attempt is never the busiest one.
    const SegmentPlan::Wait later{SegmentPlan::Clock::now(), false};
    for (const auto& x : {a, b, c, d, e}) plan.wait(x->id, later);
    EXPECT_FALSE(plan.busiest());
    EXPECT_EQ(plan.due(SegmentPlan::Clock::now()).size(), 5u);
    plan.resume(a->id);
    EXPECT_EQ(plan.busiest(), a->id);
    EXPECT_FALSE(plan.waiting(a->id));
    EXPECT_TRUE(plan.waiting(b->id));
    // What a segment did not bring is untaken again when its request ends.
    plan.arrived(a->id, 25);
    plan.release(a->id);
    auto g = plan.take(UINT64_MAX, UINT64_MAX);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->range, (ByteRange{85, 100}));
    EXPECT_FALSE(g->split_from);
    // Nothing is handed out past a limit.
    SegmentPlan limited;
    limited.reset({{0, 1000}});
    auto l = limited.take(250, 100);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->range, (ByteRange{0, 100}));
    EXPECT_EQ(limited.take(150, 100)->range, (ByteRange{100, 150}));
    EXPECT_FALSE(limited.take(150, 100));
    // A request for the whole file that goes on alone takes what follows.
    SegmentPlan alone;
    alone.reset({{0, 1000}});
    auto w = alone.claim(0, 100);
    ASSERT_TRUE(w);
    alone.extend(w->id);
    EXPECT_EQ(alone.segment(w->id), (ByteRange{0, 1000}));
}

TEST(TransferRules, ConnectionsShareTheWorkLeftEquallyInClosedRanges) {
    constexpr uint64_t M = uint64_t{1} << 20;
    struct Share {
        uint64_t work;
        unsigned connections;
        uint64_t most;
        uint64_t want;
    } shares[] = {
        {300 * M, 8, UINT64_MAX, 300 * M / 8},
        {10 * M + 1, 2, UINT64_MAX, 5 * M + 1},     // rounded up: nothing is left over
        {300 * M, 8, 24 * M, 24 * M},               // a window's share at most
        {3 * M, 8, UINT64_MAX, M},                  // a round trip is worth a MiB at least
        {100, 1, UINT64_MAX, M},
        {0, 8, UINT64_MAX, M},
        {64 * M, 0, UINT64_MAX, 64 * M},            // never fewer than one connection
    };
    for (const auto& c : shares) {
        EXPECT_EQ(range_share(c.work, c.connections, M, c.most), c.want) << c.work << " " << c.connections;
    }

    // The one rule for several connections, for downloads and streams alike.
    const uint64_t min = 64 * M;
    struct Rule {
        ShareCase c;
        bool shared;
    } rules[] = {
        {{8, min, 64 * M, false, false, true}, true},
        {{8, min, 64 * M - 1, false, false, true}, false},  // too small to be worth it
        {{1, min, 1024 * M, false, false, true}, false},    // one connection
        {{8, min, std::nullopt, false, false, true}, false},  // size unknown
        {{8, min, 1024 * M, true, false, true}, false},     // encoded: its bytes are not the file's
        {{8, min, 1024 * M, false, true, true}, false},     // the server sends whole files
        {{8, min, 1024 * M, false, false, false}, false},   // a listing, a header, bytes on their own
        {{8, 0, 0, false, false, true}, true},
    };
    for (const auto& r : rules) EXPECT_EQ(shares_connections(r.c), r.shared) << r.c.connections << " " << r.c.size.value_or(0);

    // A busy segment is cut only for a connection much slower than the
    // rest, where it has little in flight, and so that both end together.
    struct Cut {
        Straggler s;
        std::optional<uint64_t> at;
    } cuts[] = {
        {{0, 64 * M, 4 * M, 4 * M, 0.25}, std::nullopt},    // as fast as the others: never
        {{0, 64 * M, 1 * M, 4 * M, 0.25}, 13 * M},          // four times slower: most goes to the new one
        {{0, 4 * M, 1 * M, 4 * M, 0.25}, std::nullopt},     // little left: what it has in flight is too much
        {{0, 64 * M, 1 * M, 4 * M, 8.0}, std::nullopt},     // a round trip's bytes in flight are too many
        {{0, 64 * M, 0, 4 * M, 0.25}, std::nullopt},        // its rate is not known yet
        {{10 * M, 10 * M, 1 * M, 4 * M, 0.25}, std::nullopt},  // nothing left
    };
    for (const auto& c : cuts) {
        const auto at = cut_point(c.s, M);
        EXPECT_EQ(at.has_value(), c.at.has_value()) << c.s.rate << " " << c.s.trip;
        if (at && c.at) {
            EXPECT_NEAR(static_cast<double>(*at), static_cast<double>(*c.at), M / 2.0);
        }
    }
}

TEST(TransferRules, ResumeRecordRoundTripsAndRefusesDamage) {
    ResumeRecord rec;
    rec.size = 1000;
    rec.tag = "\"abc\"";
    rec.have.add({0, 100});
    rec.have.add({500, 1000});
    const std::string text = format_resume_record(rec);
    auto back = parse_resume_record(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size, 1000u);
    EXPECT_EQ(back->tag, "\"abc\"");
    EXPECT_EQ(back->have.ranges(), rec.have.ranges());

    ResumeRecord untagged;
    untagged.size = 7;
    auto plain = parse_resume_record(format_resume_record(untagged));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->tag, std::nullopt);

    const char* damaged[] = {
        "",
        "kelvamoor-partial 2\nsize 10\n",
        "kelvamoor-partial 1\n",
        "kelvamoor-partial 1\nsize 10\nhave 0 11\n",   // beyond the file
        "kelvamoor-partial 1\nsize 10\nhave 5 5\n",    // empty
        "kelvamoor-partial 1\nsize 10\nhave 0 5",      // cut short
        "kelvamoor-partial 1\nsize +10\n",
        "kelvamoor-partial 1\nsize 10\nhave 0 x\n",
        "kelvamoor-partial 1\nsize 10\nhave 0 5\ntag x\n",  // the tag comes first
    };
    for (const char* t : damaged) EXPECT_FALSE(parse_resume_record(t)) << t;
}

TEST(TransferRules, WhichFailuresAreRetried) {
    for (long s : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(is_transient_status(s)) << s;
    for (long s : {400, 401, 403, 404, 410, 416, 501, 505}) EXPECT_FALSE(is_transient_status(s)) << s;
    for (bool reused : {false, true}) {
        for (CURLcode c : {CURLE_COULDNT_CONNECT, CURLE_RECV_ERROR, CURLE_SEND_ERROR, CURLE_PARTIAL_FILE,
                           CURLE_GOT_NOTHING, CURLE_OPERATION_TIMEDOUT}) {
            EXPECT_TRUE(is_transient_transport(c, reused)) << c;
        }
        for (CURLcode c : {CURLE_OK, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CACERT_BADFILE,
                           CURLE_COULDNT_RESOLVE_HOST, CURLE_WRITE_ERROR, CURLE_URL_MALFORMAT}) {
            EXPECT_FALSE(is_transient_transport(c, reused)) << c;
        }
        // A reply that is not HTTP: on a connection used before, what an
        // earlier reply left behind; on a new one, what the server says.
        for (CURLcode c : {CURLE_UNSUPPORTED_PROTOCOL, CURLE_WEIRD_SERVER_REPLY}) {
            EXPECT_EQ(is_transient_transport(c, reused), reused) << c;
        }
    }
}

TEST(TransferRules, BackoffDoublesAndHonoursRetryAfterUpToAMinute) {
    const milliseconds base(1000);
    std::vector<milliseconds> schedule;
    for (int retry = 1; retry <= 8; ++retry) schedule.push_back(backoff_delay(retry, base, std::nullopt));
    EXPECT_EQ(schedule, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                                   milliseconds(8000), milliseconds(16000), milliseconds(32000),
                                                   milliseconds(60000), milliseconds(60000)}));
    EXPECT_EQ(backoff_delay(3, milliseconds(10), std::nullopt), milliseconds(40));
    EXPECT_EQ(backoff_delay(1, base, milliseconds(5000)), milliseconds(5000));
    EXPECT_EQ(backoff_delay(5, base, milliseconds(0)), milliseconds(0));
    EXPECT_EQ(backoff_delay(1, base, milliseconds(3'600'000)), kMaxRetryAfter);

    const std::time_t now = 1'700'000'000;  // 2023-11-14 22:13:20 GMT
    struct Case {
        const char* value;
        std::optional<milliseconds> want;
    } cases[] = {
        {"7", milliseconds(7000)},
        {" 0 ", milliseconds(0)},
        {"Tue, 14 Nov 2023 22:13:50 GMT", milliseconds(30000)},
        {"Tue, 14 Nov 2023 22:00:00 GMT", milliseconds(0)},  // already past
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.want) << c.value;
}

TEST(TransferRules, ContentRangeAndSha256Tags) {
    struct Range {
        const char* value;
        std::optional<std::array<uint64_t, 3>> want;
    } ranges[] = {
        {"bytes 0-99/100", std::array<uint64_t, 3>{0, 99, 100}},
        {"bytes 5-5/6", std::array<uint64_t, 3>{5, 5, 6}},
        {"bytes 0-99/99", std::nullopt},  // ends past the file
        {"bytes 9-3/100", std::nullopt},
        {"bytes */100", std::nullopt},
        {"bytes 0-99/*", std::nullopt},
        {"bytes +0-99/100", std::nullopt},
        {"items 0-9/10", std::nullopt},
        {"bytes 0-18446744073709551616/1", std::nullopt},
    };
    for (const auto& c : ranges) {
        auto r = parse_content_range(c.value);
        ASSERT_EQ(r.has_value(), c.want.has_value()) << c.value;
        if (r) {
            EXPECT_EQ((std::array<uint64_t, 3>{r->first, r->last, r->total}), *c.want) << c.value;
        }
    }

    const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    for (const std::string& tag : {hex, "\"" + hex + "\"", "W/\"" + hex + "\"", std::string("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08")}) {
        auto d = parse_sha256_tag(tag);
        ASSERT_TRUE(d) << tag;
        EXPECT_EQ(to_hex(*d), hex);
    }
    for (const std::string& tag : {std::string(""), hex.substr(1), hex + "0", "\"" + hex, std::string("da39a3ee5e6b4b0d3255bfef95601890afd80709"),
                                   "g" + hex.substr(1)}) {
        EXPECT_FALSE(parse_sha256_tag(tag)) << tag;
    }
}

TEST(TransferRules, WhatAReplyHeadSaysAboutTheFile) {
    const std::string sha = "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"";
    // The Hub's redirect for a large file, then the storage's whole reply.
    ReplyHead redirected{.status = 200,
                         .headers = {{"Content-Length", "1000"}, {"ETag", "\"cdn\""}},
                         .url = "http://cdn/x?sig=1",
                         .redirects = 1,
                         .redirect_headers = {{"X-Linked-Etag", sha}, {"X-Linked-Size", "1000"}, {"ETag", "\"hub\""}}};
    auto f = describe_reply(redirected);
    EXPECT_EQ(f.url, "http://cdn/x?sig=1");
    EXPECT_TRUE(f.redirected);
    EXPECT_EQ(f.size, 1000u);
    EXPECT_EQ(f.tag, sha);
    EXPECT_EQ(f.etag, "\"cdn\"");
    ASSERT_TRUE(f.sha256);
    EXPECT_EQ(to_hex(*f.sha256), sha.substr(1, 64));

    // A ranged reply: the size is the range's total; a git ETag is no SHA-256.
    ReplyHead ranged{.status = 206,
                     .headers = {{"Content-Range", "bytes 10-19/500"}, {"Content-Length", "10"},
                                 {"ETag", "\"da39a3ee5e6b4b0d3255bfef95601890afd80709\""}},
                     .url = "http://hub/f"};
    f = describe_reply(ranged);
    EXPECT_FALSE(f.redirected);
    EXPECT_EQ(f.size, 500u);
    EXPECT_EQ(f.announced, 10u);
    EXPECT_EQ(f.tag, f.etag);
    EXPECT_FALSE(f.sha256);

    // An encoded reply's length is not the file's; a bad number is no size.
    ReplyHead gzip{.status = 200, .headers = {{"Content-Length", "+77"}, {"Content-Encoding", "gzip"}}};
    f = describe_reply(gzip);
    EXPECT_TRUE(f.encoded);
    EXPECT_EQ(f.size, std::nullopt);
    EXPECT_EQ(f.announced, 77u);
    ReplyHead odd{.status = 200, .headers = {{"Content-Length", "5abc"}, {"X-Linked-Size", "-1"}}};
    EXPECT_EQ(describe_reply(odd).size, std::nullopt);
}

TEST(TransferRules, NamesAreEncodedForUrlPaths) {
    struct Case {
        std::string name, want;
    } cases[] = {
        {"sub/model-00001-of-00002.safetensors", "sub/model-00001-of-00002.safetensors"},
        {"notes 1.txt", "notes%201.txt"},
        {"a#b?c%d.json", "a%23b%3Fc%25d.json"},
        {"ü.json", "%C3%BC.json"},
        {std::string("tab\there\x7f.txt"), "tab%09here%7F.txt"},
        {"keep~!$&'()*+,;=:@.json", "keep~!$&'()*+,;=:@.json"},
        {"\"<>\\^`{|}[].txt", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_url_path(c.name), c.want) << c.name;
    EXPECT_EQ(file_url("http://h", "org/m", "a b/c.json"), "http://h/org/m/resolve/main/a%20b/c.json");
}

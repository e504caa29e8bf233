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
    // wanted bytes exactly, in file order, none longer than a chunk.
    const std::vector<ByteRange> wanted{{0, 100}, {150, 1000}, {1000, 1003}};
    for (uint64_t chunk : {uint64_t{1}, uint64_t{7}, uint64_t{64}, UINT64_MAX}) {
        SegmentPlan plan({chunk, 1000});
        plan.reset(wanted);
        RangeSet got;
        uint64_t last_end = 0, sum = 0;
        while (auto a = plan.next()) {
            EXPECT_FALSE(a->split_from);
            EXPECT_LE(a->range.size(), chunk);
            EXPECT_LE(last_end, a->range.begin) << "out of order or overlapping";
            last_end = a->range.end;
            got.add(a->range);
            sum += a->range.size();
            plan.arrived(a->id, a->range.size());
            plan.release(a->id);
        }
        EXPECT_EQ(sum, 953u) << chunk;
        EXPECT_EQ(got.ranges(), (std::vector<ByteRange>{{0, 100}, {150, 1003}})) << chunk;
        EXPECT_TRUE(plan.done());
    }
    // The first request's reply starts where it starts, and takes a chunk
    // from there; a chunk as long as everything takes it all.
    SegmentPlan plan({UINT64_MAX, 10});
    plan.reset({{0, 500}});
    auto first = plan.claim(200);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->range, (ByteRange{200, 500}));
    EXPECT_FALSE(plan.claim(600));
    auto rest = plan.next();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->range, (ByteRange{0, 200}));
}

TEST(TransferRules, AnIdleConnectionTakesOverHalfOfTheBusiestSegment) {
    SegmentPlan plan({100, 10});
    plan.reset({{0, 300}});
    auto a = plan.next(), b = plan.next(), c = plan.next();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(c->range, (ByteRange{200, 300}));
    plan.arrived(a->id, 60);
    plan.arrived(c->id, 10);
    // b has the most left (100): its second half, and b ends there.
    auto d = plan.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->split_from, b->id);
    EXPECT_EQ(d->range, (ByteRange{150, 200}));
    EXPECT_EQ(plan.segment(b->id), (ByteRange{100, 150}));
    // c (90 left) brings 30 more while a new request waits for its first
    // byte: cut so that both end together.
    auto e = plan.next(UINT64_MAX, [&](SegmentPlan::Id id) -> uint64_t { return id == c->id ? 30 : 0; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->split_from, c->id);
    EXPECT_EQ(e->range, (ByteRange{270, 300}));
    // A segment waiting for its next attempt is never halved; halves below
    // the least worth a request are not cut.
    for (const auto& x : {a, b, c, d, e}) plan.set_waiting(x->id, true);
    EXPECT_FALSE(plan.next());
    plan.set_waiting(a->id, false);
    plan.arrived(a->id, 25);  // 15 left: halves of 7 and 8 are not worth it
    EXPECT_FALSE(plan.next());
    plan.set_waiting(d->id, false);
    auto f = plan.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->split_from, d->id);
    // What a segment did not bring is untaken again when its request ends.
    plan.release(a->id);
    auto g = plan.next();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->range, (ByteRange{85, 100}));
    EXPECT_FALSE(g->split_from);
    // Nothing is handed out past a limit but halves of what is on its way.
    SegmentPlan limited({100, 1000});
    limited.reset({{0, 1000}});
    auto l = limited.next(250);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->range, (ByteRange{0, 100}));
    EXPECT_EQ(limited.next(150)->range, (ByteRange{100, 150}));
    EXPECT_FALSE(limited.next(150));
    // A request for the whole file that goes on alone takes what follows.
    SegmentPlan alone({100, 10});
    alone.reset({{0, 1000}});
    auto w = alone.claim(0);
    ASSERT_TRUE(w);
    alone.extend(w->id);
    EXPECT_EQ(alone.segment(w->id), (ByteRange{0, 1000}));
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

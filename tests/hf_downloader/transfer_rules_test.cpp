// The pure rules of resumable, retried downloads: byte-range sets, the
// resume record, which failures are retried and how long to wait.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/resume_record.h"
#include "hf_downloader/retry_policy.h"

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
}

TEST(TransferRules, SplitRangesCoversWantedBytesExactly) {
    const std::vector<ByteRange> wanted{{0, 100}, {150, 1000}, {1000, 1003}};
    for (unsigned parts : {1u, 3u, 8u, 64u}) {
        auto pieces = split_ranges(wanted, parts, 10);
        RangeSet got;
        uint64_t sum = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_LT(pieces[i].begin, pieces[i].end);
            if (i > 0) {
                EXPECT_LE(pieces[i - 1].end, pieces[i].begin) << "pieces overlap or are out of order";
            }
            got.add(pieces[i]);
            sum += pieces[i].size();
        }
        EXPECT_EQ(sum, 953u);
        EXPECT_EQ(got.ranges(), (std::vector<ByteRange>{{0, 100}, {150, 1003}}));
        EXPECT_LE(pieces.size(), parts + wanted.size()) << parts;
    }
    // No piece is cut smaller than the minimum.
    for (const auto& p : split_ranges({{0, 1000}}, 64, 300)) EXPECT_GE(p.size(), 300u);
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
    for (CURLcode c : {CURLE_COULDNT_CONNECT, CURLE_RECV_ERROR, CURLE_SEND_ERROR, CURLE_PARTIAL_FILE, CURLE_GOT_NOTHING,
                       CURLE_OPERATION_TIMEDOUT}) {
        EXPECT_TRUE(is_transient_transport(c)) << c;
    }
    for (CURLcode c : {CURLE_OK, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CACERT_BADFILE, CURLE_COULDNT_RESOLVE_HOST,
                       CURLE_WRITE_ERROR, CURLE_URL_MALFORMAT}) {
        EXPECT_FALSE(is_transient_transport(c)) << c;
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

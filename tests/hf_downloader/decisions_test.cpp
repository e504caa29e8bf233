// The decisions around the scheduler's one loop, each a pure function
// tried as a table: what a failure leads to, whether a reply fits what was
// asked, how a reply's head is framed; and the small parts of a download:
// when its line and its record are due, and its story told in listing order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hf_downloader/easy_request.h"
#include "hf_downloader/in_order.h"
#include "hf_downloader/progress.h"
#include "hf_downloader/reply_check.h"
#include "hf_downloader/resume_record.h"
#include "hf_downloader/retry_policy.h"
#include "main/reporter.h"
#include "support/test_util.h"

using namespace kelvamoor;
using std::chrono::milliseconds;

TEST(Decisions, WhatAFailureLeadsTo) {
    using Act = RetryDecision::Act;
    const milliseconds base(1000);
    struct Case {
        const char* what;
        FailureCase c;
        Act act;
        int failures, refusals, restarts;
        milliseconds delay;
        bool warn;
    } cases[] = {
        {"a cut", {.fault = Fault::Broke}, Act::Again, 1, 0, 0, base, true},
        {"the third cut in a row", {.fault = Fault::Broke, .failures = 2}, Act::Again, 3, 0, 0, 4 * base, true},
        {"the sixth", {.fault = Fault::Broke, .failures = 5}, Act::GiveUp, 6, 0, 0, milliseconds(0), false},
        {"the sixth after new bytes", {.fault = Fault::Broke, .failures = 5, .progressed = true}, Act::Again, 1, 0, 0,
         base, true},
        {"503 with Retry-After", {.fault = Fault::Status, .status = 503, .retry_after = milliseconds(7000)},
         Act::Again, 1, 0, 0, milliseconds(7000), true},
        {"404 from the Hub", {.fault = Fault::Status, .status = 404}, Act::GiveUp, 0, 0, 0, milliseconds(0), false},
        {"401 from the storage", {.fault = Fault::Status, .status = 401, .on_storage = true}, Act::GiveUp, 0, 0, 0,
         milliseconds(0), false},
        {"a refused link", {.fault = Fault::Status, .status = 403, .on_storage = true}, Act::Renew, 0, 1, 0,
         milliseconds(0), false},
        {"a refused first link", {.fault = Fault::Status, .status = 404, .opener = true, .on_storage = true},
         Act::Renew, 0, 1, 0, milliseconds(0), false},
        {"the sixth refusal", {.fault = Fault::Status, .status = 410, .on_storage = true, .refusals = 5},
         Act::GiveUp, 0, 6, 0, milliseconds(0), false},
        {"a partial longer than the file",
         {.fault = Fault::Status, .status = 416, .opener = true, .asked_range = true}, Act::StartOver, 0, 0, 1,
         milliseconds(0), false},
        {"... for the third time",
         {.fault = Fault::Status, .status = 416, .opener = true, .asked_range = true, .restarts = 2}, Act::GiveUp, 0,
         0, 3, milliseconds(0), false},
        {"416 to a later range", {.fault = Fault::Status, .status = 416, .asked_range = true}, Act::GiveUp, 0, 0, 0,
         milliseconds(0), false},
        {"a reply that does not fit", {.fault = Fault::Mismatch, .failures = 1}, Act::Again, 2, 0, 0, 2 * base, true},
        {"a cut listing", {.fault = Fault::Broke, .whole_only = true}, Act::StartOver, 1, 0, 0, base, true},
        {"a whole reply cut", {.fault = Fault::Restart}, Act::StartOver, 1, 0, 0, base, true},
        {"a changed file", {.fault = Fault::Changed}, Act::GiveUp, 0, 0, 0, milliseconds(0), false},
        {"a final failure", {.fault = Fault::Final, .failures = 3}, Act::GiveUp, 3, 0, 0, milliseconds(0), false},
    };
    for (auto c : cases) {
        c.c.backoff_base = base;
        const RetryDecision d = decide_retry(c.c);
        EXPECT_EQ(d.act, c.act) << c.what;
        EXPECT_EQ(d.failures, c.failures) << c.what;
        EXPECT_EQ(d.refusals, c.refusals) << c.what;
        EXPECT_EQ(d.restarts, c.restarts) << c.what;
        if (d.act != Act::GiveUp) {
            EXPECT_EQ(d.delay, c.delay) << c.what;
        }
        EXPECT_EQ(d.warn, c.warn) << c.what;
    }
}

namespace {

RemoteFile file_of(std::optional<uint64_t> size, std::optional<std::string> tag = {}, std::optional<std::string> etag = {}) {
    RemoteFile f;
    f.size = size;
    f.tag = std::move(tag);
    f.etag = std::move(etag);
    return f;
}

// A reply's head: its status, the range it brings (first, last, total) and its length.
RemoteFile reply_of(std::optional<std::array<uint64_t, 3>> range, std::optional<uint64_t> announced,
                    std::optional<std::string> tag = {}, std::optional<std::string> etag = {}) {
    RemoteFile f = file_of(range ? std::optional((*range)[2]) : announced, std::move(tag), std::move(etag));
    if (range) f.range = ContentRange{(*range)[0], (*range)[1], (*range)[2]};
    f.announced = announced;
    return f;
}

}  // namespace

TEST(Decisions, WhetherAReplyFitsWhatWasAsked) {
    using Kind = ReplyVerdict::Kind;
    const std::array<uint64_t, 3> from100{100, 999, 1000};
    struct Case {
        const char* what;
        ReplyCase c;
        Kind kind;
        uint64_t at = 0;
        std::optional<Ranges> learned = {};
        bool renew = false;
        std::optional<HubFault> fault = {};
    } cases[] = {
        {"the whole file", {.opener = true, .reply = reply_of({}, 1000)}, Kind::Take},
        {"the whole file for a range", {.opener = true, .asked = ByteRange{100, kOpenEnd}, .reply = reply_of({}, 1000)},
         Kind::Take, 0, Ranges::No},
        {"the range asked", {.opener = true, .status = 206, .asked = ByteRange{100, kOpenEnd}, .reply = reply_of(from100, 900)},
         Kind::Take, 100, Ranges::Yes},
        {"another range", {.opener = true, .status = 206, .asked = ByteRange{0, kOpenEnd}, .reply = reply_of(from100, 900)},
         Kind::Refuse, 0, {}, false, HubFault::WrongRange},
        {"another length than announced",
         {.opener = true, .reply = [] { auto r = reply_of({}, 900); r.size = 1000; return r; }()}, Kind::Refuse, 0, {},
         false, HubFault::LengthDiffers},
        {"a range of another size than announced",
         {.opener = true, .status = 206, .asked = ByteRange{100, kOpenEnd},
          .reply = [&] { auto r = reply_of(from100, 900); r.size = 2000; return r; }()},
         Kind::Refuse, 0, {}, false, HubFault::TotalDiffers},
        {"a range longer than itself",
         {.status = 206, .asked = ByteRange{100, 1000}, .known = file_of(1000), .reply = reply_of(from100, 950)},
         Kind::Refuse, 0, {}, false, HubFault::SpanDiffers},
        {"a range of a file that grew",
         {.status = 206, .asked = ByteRange{100, 1000}, .known = file_of(1001), .reply = reply_of(from100, 900)},
         Kind::Changed, 0, {}, false, HubFault::Changed},
        {"a renewed link to another version",
         {.status = 206, .asked = ByteRange{100, 1000}, .via_hub = true, .known = file_of(1000, "\"a\""),
          .reply = reply_of(from100, 900, "\"b\"")},
         Kind::Changed, 0, {}, false, HubFault::Changed},
        {"a renewed link to the same version",
         {.status = 206, .asked = ByteRange{100, 1000}, .via_hub = true, .known = file_of(1000, "\"a\"", "\"s1\""),
          .reply = reply_of(from100, 900, "\"a\"", "\"s2\"")},
         Kind::Take, 100, Ranges::Yes, true},
        {"the storage's version changed",
         {.status = 206, .asked = ByteRange{100, 1000}, .known = file_of(1000, {}, "\"s1\""),
          .reply = reply_of(from100, 900, {}, "\"s2\"")},
         Kind::Changed, 0, {}, false, HubFault::Changed},
        {"the whole file where a date was asked to hold",
         {.asked = ByteRange{100, 1000}, .if_range = true, .known = file_of(1000), .reply = reply_of({}, 1000)},
         Kind::Changed, 0, {}, false, HubFault::Changed},
        {"the whole file from a server that sent ranges",
         {.asked = ByteRange{100, 1000}, .known = file_of(1000), .reply = reply_of({}, 1000), .ranges = Ranges::Yes},
         Kind::Refuse, 0, {}, false, HubFault::NotRanged},
        {"the whole file again",
         {.asked = ByteRange{100, 1000}, .known = file_of(1000), .reply = reply_of({}, 1000), .another_whole = true},
         Kind::RangesRefused, 0, Ranges::No},
        {"the whole file, first of its kind",
         {.asked = ByteRange{100, 1000}, .known = file_of(1000), .reply = reply_of({}, 1000)}, Kind::StartOver, 0,
         Ranges::No},
        {"... of another length", {.asked = ByteRange{100, 1000}, .known = file_of(1000), .reply = reply_of({}, 10)},
         Kind::Refuse, 0, {}, false, HubFault::LengthDiffers},
    };
    for (const auto& c : cases) {
        const ReplyVerdict v = check_reply(c.c, "http://s/f", "f");
        EXPECT_EQ(v.kind, c.kind) << c.what;
        EXPECT_EQ(v.at, c.at) << c.what;
        EXPECT_EQ(v.learned, c.learned) << c.what;
        EXPECT_EQ(v.renew_link, c.renew) << c.what;
        EXPECT_EQ(v.error.has_value(), c.fault.has_value()) << c.what;
        if (v.error && c.fault) {
            EXPECT_EQ(v.error->fault, *c.fault) << c.what;
        }
    }
}

TEST(Decisions, AReplysHeadIsFramedLineByLine) {
    using Line = HeadFramer::Line;
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool length_ignored;
        Line last;
        long status;
        bool ends_with_connection;
        bool framed_without_length;
        std::vector<std::string> names;  // the headers kept
    } cases[] = {
        {"a plain reply", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, false, Line::Complete, 200, false,
         false, {"Content-Length"}},
        {"an interim reply first",
         {"HTTP/1.1 100 Continue\r\n", "X-A: 1\r\n", "\r\n", "HTTP/1.1 206 Partial Content\r\n",
          "Content-Range: bytes 0-4/9\r\n", "Content-Length: 5\r\n", "\r\n"},
         false, Line::Complete, 206, false, false, {"Content-Range", "Content-Length"}},
        {"a length that is no number", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5abc\r\n"}, false, Line::Reframe, 200,
         false, false, {}},
        {"... asked again, framed by its connection",
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 5abc\r\n", "Connection: close\r\n", "\r\n"}, true, Line::Complete,
         200, true, true, {"Content-Length", "Connection"}},
        {"... with no other framing", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5abc\r\n", "\r\n"}, true,
         Line::Complete, 200, true, false, {"Content-Length"}},
        {"no length", {"HTTP/1.1 200 OK\r\n", "\r\n"}, false, Line::Complete, 200, true, false, {}},
        {"no length, HTTP/1.0", {"HTTP/1.0 200 OK\r\n", "\r\n"}, false, Line::Complete, 200, true, true, {}},
        {"chunks", {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: gzip, chunked\r\n", "\r\n"}, false, Line::Complete, 200,
         false, true, {"Transfer-Encoding"}},
        {"HTTP/2 frames its own", {"HTTP/2 200 \r\n", "content-type: text/plain\r\n", "\r\n"}, false, Line::Complete,
         200, false, true, {"content-type"}},
    };
    for (const auto& c : cases) {
        HeadFramer f;
        Line last = Line::Kept;
        for (const auto& l : c.lines) last = f.feed(l, c.length_ignored);
        EXPECT_EQ(last, c.last) << c.what;
        EXPECT_EQ(f.status(), c.status) << c.what;
        if (last != Line::Complete) continue;
        EXPECT_EQ(f.ends_with_connection(), c.ends_with_connection) << c.what;
        EXPECT_EQ(f.framed_without_length(), c.framed_without_length) << c.what;
        std::vector<std::string> names;
        for (const auto& [k, v] : f.headers()) names.push_back(k);
        EXPECT_EQ(names, c.names) << c.what;
    }
    EXPECT_EQ(range_text({0, 1}), "0-0");
    EXPECT_EQ(range_text({100, 1000}), "100-999");
    EXPECT_EQ(range_text({100, kOpenEnd}), "100-");
}

TEST(Decisions, WhenAProgressLineAndARecordAreDue) {
    constexpr uint64_t M = uint64_t{1} << 20;
    EXPECT_EQ(progress_key(0, 3 * M), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(progress_key(2 * M, 3 * M), (std::pair<uint64_t, uint64_t>{66, 2}));
    EXPECT_EQ(progress_key(5 * M, 3 * M), (std::pair<uint64_t, uint64_t>{100, 5}));  // never over 100%
    struct Step {
        uint64_t received;
        bool due;
    };
    const struct {
        bool every_read;
        std::vector<Step> steps;
    } cases[] = {
        // Over one connection: every read shows the line, the same text or not.
        {true, {{100, true}, {200, true}, {M, true}, {M, true}}},
        // Shared among connections: only when its text changes.
        {false, {{100, true}, {200, false}, {M, true}, {M + 5, false}, {3 * M / 2, true}}},
    };
    for (const auto& c : cases) {
        ProgressThrottle t;
        t.reset(c.every_read);
        for (const auto& s : c.steps) EXPECT_EQ(t.due(s.received, 3 * M), s.due) << c.every_read << " " << s.received;
    }
    ProgressThrottle alone;
    alone.reset(false);
    EXPECT_TRUE(alone.due(100, 3 * M));
    alone.every_read();  // it goes on over one connection after all
    EXPECT_TRUE(alone.due(100, 3 * M));

    // The record is written with the first bytes, then every tenth of a second.
    ktest::TempDir dir;
    ResumeLog log(dir / "record");
    const auto t0 = ResumeLog::Clock::now();
    log.start();
    EXPECT_TRUE(log.due(t0));
    ResumeRecord rec{.size = 10};
    rec.have.add({0, 4});
    ASSERT_TRUE(log.save(rec, t0));
    EXPECT_TRUE(log.exists());
    EXPECT_FALSE(log.due(t0 + milliseconds(99)));
    EXPECT_TRUE(log.due(t0 + milliseconds(100)));
    ASSERT_TRUE(log.load(4));
    EXPECT_EQ(log.load(4)->have.ranges(), rec.have.ranges());
    EXPECT_FALSE(log.load(3));  // it names bytes that are not there
    log.start();  // a file that starts over
    EXPECT_TRUE(log.due(t0));
    log.drop();
    EXPECT_FALSE(log.exists());
}

namespace {

// Every line a repository's fetch tells, in order.
class Transcript : public RepoListener {
public:
    void file_cached(std::string_view name) override { lines.push_back("cached " + std::string(name)); }
    void file_left_remote(std::string_view name) override { lines.push_back("remote " + std::string(name)); }
    void download_started(std::string_view name) override { lines.push_back("started " + std::string(name)); }
    void download_resumed(std::string_view name, uint64_t bytes) override {
        lines.push_back("resumed " + std::string(name) + " " + std::to_string(bytes));
    }
    void download_progress(std::string_view name, uint64_t received, uint64_t) override {
        lines.push_back("progress " + std::string(name) + " " + std::to_string(received));
    }
    void download_arrived(std::string_view name, std::optional<uint64_t>) override {
        lines.push_back("arrived " + std::string(name));
    }
    void download_restarted(const RunError& e) override { lines.push_back("restarted " + error_text(e)); }
    void retrying(const RetryNotice& n) override { lines.push_back("retrying " + std::string(n.what)); }
    std::vector<std::string> lines;
};

}  // namespace

TEST(Decisions, EachFilesStoryIsToldWholeInListingOrder) {
    constexpr uint64_t M = uint64_t{1} << 20;
    Transcript out;
    TellInOrder tell(out, 4);
    // The first file's story is told as it happens; the others wait.
    tell.file(0).download_started("a");
    tell.file(2).file_cached("c");
    tell.told(2);
    tell.file(1).download_started("b");
    tell.file(1).download_progress("b", 1, 8 * M);
    tell.file(1).download_progress("b", 2, 8 * M);  // the same text: told once, with the last figures
    tell.file(1).download_progress("b", M, 8 * M);
    tell.file(1).retrying(RetryNotice{"b", RunError{"cut"}, 1, 5, milliseconds(5)});
    tell.file(0).download_progress("a", 1, 8 * M);
    tell.file(0).download_progress("a", 2, 8 * M);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"started a", "progress a 1", "progress a 2"}));
    tell.file(0).download_arrived("a", 8 * M);
    tell.told(0);
    // The second file's story so far, then the third's (over already).
    tell.file(1).download_arrived("b", 8 * M);
    tell.told(1);
    tell.file(3).download_started("d");
    tell.stop();  // the run ends: nothing more is told
    tell.file(3).download_arrived("d", 1);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"started a", "progress a 1", "progress a 2", "arrived a",
                                                   "started b", "progress b 2", "progress b 1048576", "retrying b",
                                                   "arrived b", "cached c", "started d"}));
}

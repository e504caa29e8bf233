// The transfer scheduler on its own against a server on 127.0.0.1: files
// shared among connections as long ranges, several files at once, the
// retry policy, link renewal, flow control by the sink, and cancelling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "hf_downloader/scheduler.h"
#include "support/test_server.h"
#include "support/test_util.h"
#include "main/reporter.h"

using namespace kelvamoor;
using ktest::HttpReply;
using ktest::HttpRequest;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// Keeps a file's bytes in memory, checking that each arrives once.
class MemorySink : public FileSink {
public:
    // Takes a file the scheduler has just learned about and asks for all of it: one range of the
    // known size, or one open-ended range when the size is missing. Clearing got starts the count
    // of arrived bytes again, while twice keeps its value across plans.
    Result<std::vector<ByteRange>> plan(const RemoteFile& remote, uint64_t first, bool parallel) override {
        std::lock_guard lock(mu);
        ++plans;
        this->remote = remote;
        this->first = first;
        this->parallel = parallel;
        got.clear();
        // An unknown size leaves the buffer empty, and write_at then grows it as pieces come.
        bytes.assign(remote.size.value_or(0), '\0');
        if (!remote.size) return std::vector<ByteRange>{{0, kOpenEnd}};
        return std::vector<ByteRange>{{0, *remote.size}};
    }
    Status write_at(uint64_t offset, std::span<const uint8_t> b) override {
        std::lock_guard lock(mu);
        if (offset + b.size() > bytes.size()) bytes.resize(offset + b.size());
        // Ranges are half-open, so pieces that only touch don't count as an overlap. With 0 to 100
        // held, a piece at 100 is new, while one at 50 sets twice. The check must come before
        // got.add, or each piece would overlap itself.
        for (const auto& r : got.ranges()) {
            if (r.begin < offset + b.size() && offset < r.end) twice = true;
        }
        got.add({offset, offset + b.size()});
        std::memcpy(bytes.data() + offset, b.data(), b.size());
        return {};
    }
    // Both answers read atomics without taking mu, so a test can move the marks while a transfer
    // runs. The scheduler isn't told of such a change; the tests call wake after raising a mark.
    uint64_t limit() override { return limit_at; }
    bool taking(uint64_t offset) override { return offset < take_below; }

    // Guards what plan and write_at fill in. Tests lock it to look while a transfer is running,
    // and read without it once wait has returned.
    std::mutex mu;
    int plans = 0;
    RemoteFile remote;
    uint64_t first = 0;
    bool parallel = false;
    RangeSet got;
    std::string bytes;
    bool twice = false;
    std::atomic<uint64_t> limit_at{kOpenEnd};
    std::atomic<uint64_t> take_below{kOpenEnd};
};

// Keeps each retry notice as text, so that a test can tell a transfer that went through untroubled
// from one that had to try again.
class Notices : public TransferListener {
public:
    void retrying(const RetryNotice& n) override {
        std::lock_guard lock(mu);
        texts.push_back(std::string(n.what) + ": " + error_text(n.error));
    }
    size_t count() {
        std::lock_guard lock(mu);
        return texts.size();
    }
    std::mutex mu;
    std::vector<std::string> texts;
};

// Gives each test a server that plays both the Hub, which redirects /hub/model, and the storage,
// which serves data under /blob. A test sets rate, options and any hook before it starts a
// transfer, then checks both what the sink got and what the server was asked.
class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<ktest::TestServer>([this](const HttpRequest& r) -> HttpReply {
            std::function<std::optional<HttpReply>(const HttpRequest&)> h;
            {
                std::lock_guard lock(mu);
                // The hook is copied under the lock and run outside it, so a slow hook holds up
                // neither set_hook nor other requests.
                h = hook;
            }
            if (h) {
                // A hook that returns nullopt leaves the request to the default replies below, so
                // a test overrides only the targets it cares about.
                if (auto rep = h(r)) return *rep;
            }
            if (r.target == "/hub/model") {
                return HttpReply{.status = 302,
                                 .headers = {{"Location", "/blob?sig=1"},
                                             {"X-Linked-Size", std::to_string(data->size())},
                                             {"X-Linked-Etag", "\"" + ktest::sha256_hex(*data) + "\""}}};
            }
            if (r.target.starts_with("/blob")) {
                return HttpReply{.headers = {{"ETag", "\"blob\""}}, .shared_body = data, .rate = rate};
            }
            return HttpReply{.status = 404};
        });
        // A few milliseconds keep the tests that provoke retries short.
        options.backoff_base = std::chrono::milliseconds(5);
        options.parallel_min = kMiB;
        options.connections = 4;
    }
    void set_hook(std::function<std::optional<HttpReply>(const HttpRequest&)> h) {
        std::lock_guard lock(mu);
        hook = std::move(h);
    }
    FileRequest request(const std::string& path = "/hub/model") {
        FileRequest r;
        r.hub = HubFile{server->url() + path, "tok", "model"};
        return r;
    }
    size_t blob_requests() const {
        size_t n = 0;
        for (const auto& r : server->requests()) n += r.target.starts_with("/blob");
        return n;
    }

    // The odd 77 bytes past 12 MiB make the last range shorter than any chunk used here, so the
    // tail of the file is exercised too.
    std::shared_ptr<const std::string> data = std::make_shared<const std::string>(ktest::patterned(12 * kMiB + 77, 3));
    uint64_t rate = 0;
    std::mutex mu;
    std::function<std::optional<HttpReply>(const HttpRequest&)> hook;
    // Declared after data, rate, mu and hook and so destroyed before them, since its handler reads
    // all four.
    std::unique_ptr<ktest::TestServer> server;
    TransferOptions options;
    Notices notices;
};

TEST_F(Scheduler, AFileIsSharedAmongConnectionsAsLongRanges) {
    // Slowed replies overlap; if each ended at once, four /blob requests might never be open
    // together and the check for exactly 4 would fail.
    rate = 4 * kMiB;
    TransferScheduler s(options, notices);
    MemorySink sink;
    FileRequest req = request();
    req.chunk = 4 * kMiB;
    auto id = s.add(req, sink);
    ASSERT_TRUE(s.wait(id));
    // The file can be complete before the server has finished its side, so its counters are read
    // only when it is idle.
    server->wait_idle();
    EXPECT_TRUE(sink.bytes == *data);
    EXPECT_FALSE(sink.twice);
    EXPECT_TRUE(sink.parallel);
    EXPECT_EQ(sink.plans, 1);
    EXPECT_LE(server->most_open(), 4);
    EXPECT_EQ(server->most_open("/blob"), 4);
    // Three ranges of the chunk and the rest, and a few halves taken over.
    EXPECT_LE(blob_requests(), 10u);
    EXPECT_LT(server->served("/blob"), data->size() + kMiB);
    // The token went to the Hub's URL alone.
    for (const auto& r : server->requests()) {
        EXPECT_EQ(r.header("Authorization"), r.target == "/hub/model" ? std::optional<std::string>("Bearer tok")
                                                                      : std::nullopt)
            << r.target;
    }
}

TEST_F(Scheduler, SeveralFilesShareTheConnectionsAndAKnownFileStartsWithItsRanges) {
    rate = 8 * kMiB;
    options.connections = 3;
    TransferScheduler s(options, notices);
    MemorySink a, b;
    FileRequest ra = request();
    ra.chunk = 2 * kMiB;
    // The second is known already: only ranges, straight from the storage.
    FileRequest rb = request();
    // These fields match what the Hub's redirect and the storage would have told, which lets this
    // file start without asking either.
    rb.link->url = server->url() + "/blob?sig=1";
    rb.link->redirected = true;
    rb.link->size = data->size();
    rb.link->etag = "\"blob\"";
    // Leaves out the first 100 bytes and the stretch from 5 to 7 MiB, so a request that strays
    // outside the wanted ranges shows up in got.
    rb.wanted = {{100, 5 * kMiB}, {7 * kMiB, data->size()}};
    rb.chunk = 2 * kMiB;
    // No plan call comes for a known file, so the test sizes the buffer that plan would have
    // sized.
    b.bytes.assign(data->size(), '\0');
    auto ia = s.add(ra, a);
    auto ib = s.add(rb, b);
    ASSERT_TRUE(s.wait(ia));
    ASSERT_TRUE(s.wait(ib));
    server->wait_idle();
    EXPECT_TRUE(a.bytes == *data);
    EXPECT_EQ(b.got.ranges(), rb.wanted);
    EXPECT_EQ(b.bytes.substr(100, 5 * kMiB - 100), data->substr(100, 5 * kMiB - 100));
    EXPECT_EQ(b.plans, 0);
    EXPECT_LE(server->most_open(), 3);
    size_t hub = 0;
    for (const auto& r : server->targets()) hub += r == "/hub/model";
    // The one visit to the Hub belongs to the first file.
    EXPECT_EQ(hub, 1u);
}

TEST_F(Scheduler, RangesAreHandedOutOnlyBelowTheSinksLimit) {
    TransferScheduler s(options, notices);
    MemorySink sink;
    FileRequest req = request();
    req.link->url = server->url() + "/blob?sig=1";
    req.link->redirected = true;
    req.link->size = data->size();
    req.wanted = {{0, data->size()}};
    req.chunk = kMiB;
    // With 1 MiB chunks the limit falls on a chunk boundary: three ranges may go out, and the
    // fourth would begin exactly at the limit.
    sink.limit_at = 3 * kMiB;
    sink.bytes.assign(data->size(), '\0');
    auto id = s.add(req, sink);
    // Until the limit moves, nothing beyond it is asked.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(sink.mu);
            if (sink.got.total() == 3 * kMiB) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Time for a range past the limit to show itself, if one had been handed out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(sink.mu);
        EXPECT_EQ(sink.got.ranges(), (std::vector<ByteRange>{{0, 3 * kMiB}}));
    }
    for (const auto& r : server->requests()) {
        unsigned long long a = 0, b = 0;
        ASSERT_EQ(std::sscanf(r.header("Range").value_or("").c_str(), "bytes=%llu-%llu", &a, &b), 2);
        // The last byte in a Range header is inclusive, so a range that ends at the limit names
        // byte 3145727, one less than 3 MiB.
        EXPECT_LT(b, 3 * kMiB);
    }
    sink.limit_at = kOpenEnd;
    s.wake();
    ASSERT_TRUE(s.wait(id));
    EXPECT_TRUE(sink.bytes == *data);
}

TEST_F(Scheduler, ASinkThatTakesNoMoreHoldsTheReplyBackWithoutCallingItAStall) {
    // As a file that comes faster than it can be hashed: its reply waits,
    // for longer than the stall limit, and goes on when the sink takes again.
    options.connections = 1;
    options.stall_seconds = 1;
    TransferScheduler s(options, notices);
    MemorySink sink;
    sink.take_below = 2 * kMiB;
    auto id = s.add(request(), sink);
    auto taken = [&] {
        std::lock_guard lock(sink.mu);
        return sink.got.total();
    };
    while (taken() < 2 * kMiB) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // More than twice the stall limit of one second, so a held reply that was counted as stalled
    // would have been retried by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Nothing past the mark but what one piece of the reply brought.
    EXPECT_LT(taken(), 2 * kMiB + kMiB);
    sink.take_below = kOpenEnd;
    s.wake();
    ASSERT_TRUE(s.wait(id));
    EXPECT_TRUE(sink.bytes == *data);
    EXPECT_EQ(notices.count(), 0u);
    // One request for the whole file shows that the held reply itself went on, and was not dropped
    // and asked for again.
    EXPECT_EQ(blob_requests(), 1u);
}

TEST_F(Scheduler, BrokenStalledAndRefusedRequestsGoOnFromTheirLastByte) {
    options.connections = 2;
    options.stall_seconds = 1;
    std::atomic<int> blob{0};
    std::atomic<int> links{0};
    set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.target == "/hub/model") {
            // Unlike the default redirect, this one names no size and no hash, so the size has to
            // come from the storage's reply.
            return HttpReply{.status = 302,
                             .headers = {{"Location", "/blob?sig=" + std::to_string(++links)}},
                             .body = ""};
        }
        if (!r.target.starts_with("/blob")) return std::nullopt;
        // Faults go by order of arrival, whichever of the two connections asks: a cut, a stall of
        // 3 s against a limit of 1 s, a busy server, a refused link, then good replies.
        switch (blob++) {
            case 0: return HttpReply{.shared_body = data, .drop_after = 300 * 1024};
            case 1: return HttpReply{.shared_body = data, .stall_after = 200 * 1024, .stall_ms = 3000};
            case 2: return HttpReply{.status = 503, .headers = {{"Retry-After", "0"}}};
            case 3: return HttpReply{.status = 403};
            default: return HttpReply{.shared_body = data};
        }
    });
    TransferScheduler s(options, notices);
    MemorySink sink;
    auto id = s.add(request(), sink);
    ASSERT_TRUE(s.wait(id));
    server->wait_idle();
    EXPECT_TRUE(sink.bytes == *data);
    EXPECT_FALSE(sink.twice);
    // The cut and stalled bytes were not asked again.
    EXPECT_LT(server->served("/blob"), data->size() + 600 * 1024);
    EXPECT_GE(links, 2);  // the refused link was renewed
    EXPECT_GE(notices.count(), 3u);
}

TEST_F(Scheduler, ARangeReplyLongerThanItsRangeIsAskedAgainFromItsStart) {
    // The first reply announces more bytes than its range holds: its bytes
    // are not taken as they are, and never continued past its range.
    options.stall_seconds = 1;
    std::atomic<int> blob{0};
    std::atomic<int> inverted{0};
    set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (!r.target.starts_with("/blob")) return std::nullopt;
        unsigned long long a = 0, b = 0;
        // Counts ranges that end before they start. Going on after a full 307200 bytes would ask
        // for bytes=307200-307199.
        if (std::sscanf(r.header("Range").value_or("").c_str(), "bytes=%llu-%llu", &a, &b) == 2 && b < a) ++inverted;
        HttpReply rep{.headers = {{"ETag", "\"blob\""}}, .shared_body = data};
        // The range holds 307200 bytes, but the first reply announces 312200.
        if (blob++ == 0) rep.ranged_length = 300 * 1024 + 5000;
        return rep;
    });
    TransferScheduler s(options, notices);
    MemorySink sink;
    sink.bytes.assign(data->size(), '\0');
    FileRequest req = request();
    req.link->url = server->url() + "/blob?sig=1";
    req.link->redirected = true;
    req.link->size = data->size();
    req.wanted = {{0, 300 * 1024}};
    // A single connection keeps the counts below exact: the bad reply, one good reply and one
    // notice.
    req.parallel = false;
    ASSERT_TRUE(s.wait(s.add(req, sink)));
    EXPECT_EQ(sink.bytes.substr(0, 300 * 1024), data->substr(0, 300 * 1024));
    // The second request starts from byte 0 again, so any byte written from the first reply would
    // have set twice.
    EXPECT_FALSE(sink.twice);
    EXPECT_EQ(inverted, 0);
    EXPECT_EQ(blob, 2);
    EXPECT_EQ(notices.count(), 1u);
}

TEST_F(Scheduler, AServerThatIgnoresRangesGivesOneStream) {
    server->set_ranges(false);
    rate = 16 * kMiB;
    TransferScheduler s(options, notices);
    MemorySink sink;
    auto id = s.add(request(), sink);
    ASSERT_TRUE(s.wait(id));
    server->wait_idle();
    EXPECT_TRUE(sink.bytes == *data);
    // Had several connections each been sent the whole file, the served bytes would far exceed one
    // copy plus 1 MiB.
    EXPECT_LT(server->served("/blob"), data->size() + kMiB);
}

TEST_F(Scheduler, CancellingEndsAFileAtOnce) {
    rate = 256 * 1024;
    // In the failing round the cancel lands in a retry wait of about a minute, so the test ends
    // quickly only if cancelling cuts that wait short.
    options.backoff_base = std::chrono::milliseconds(60000);
    // The first round cancels while a slow reply is still coming in, the second while the file
    // waits to retry after a 503.
    for (bool failing : {false, true}) {
        if (failing) {
            set_hook([](const HttpRequest& r) -> std::optional<HttpReply> {
                if (r.target.starts_with("/blob")) return HttpReply{.status = 503};
                return std::nullopt;
            });
        }
        TransferScheduler s(options, notices);
        MemorySink sink;
        // Both rounds use one server, whose request list keeps growing, so each round waits for
        // two more than it found: the Hub's redirect and the first /blob request.
        const size_t before = server->requests().size();
        auto id = s.add(request(), sink);
        while (server->requests().size() < before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s.cancel(id);
        auto st = s.wait(id);
        ASSERT_FALSE(st);
        ASSERT_TRUE(hub_error_of(st.error()));
        EXPECT_EQ(hub_error_of(st.error())->fault, HubFault::Interrupted);
        // Checked right after wait returns: the cancelled file must leave no request open behind
        // it.
        EXPECT_EQ(s.open_requests(), 0u);
    }
    server->wait_idle();
    // A slow reply cut off early stays well below a quarter of the file, about 3 MiB; left
    // running, it would have sent all 12.
    EXPECT_LT(server->served("/blob"), data->size() / 4);
}

}  // namespace

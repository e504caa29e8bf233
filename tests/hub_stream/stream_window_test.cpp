// The streaming window on its own, fed by a file in memory whose pieces
// arrive in small chunks from the window's own connection threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "hub_stream/stream_window.h"
#include "support/test_server.h"
#include "support/test_util.h"

using namespace kelvamoor;
using ktest::sha256_of;

namespace {

// Serves ranges of `data` in chunks, counting what it serves and keeping
// the furthest end asked for.
struct MemoryFile {
    std::string data;
    size_t chunk = 3000;
    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> furthest{0};
    // Called before a range is served; a failure ends the fetch with it.
    std::function<Status(ByteRange)> before = [](ByteRange) { return Status{}; };

    RangeFetch fetch() {
        return [this](ByteRange r, RangeSink& sink, const std::atomic<bool>& cancel) -> Status {
            uint64_t seen = furthest;
            while (r.end > seen && !furthest.compare_exchange_weak(seen, r.end)) {
            }
            if (auto st = before(r); !st) return st;
            for (uint64_t at = r.begin; at < r.end; at += chunk) {
                if (cancel) return fail("cancelled");
                const uint64_t n = std::min<uint64_t>(chunk, r.end - at);
                auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()) + at, n);
                served += n;
                if (auto st = sink.write_at(at, bytes); !st) return st;
            }
            return {};
        };
    }
};

constexpr uint64_t kHead = 100;  // the bytes before the streamed part, known beforehand

std::unique_ptr<StreamWindow> start(MemoryFile& f, WindowSettings s, std::optional<Sha256> sha) {
    auto prefix = std::span(reinterpret_cast<const uint8_t*>(f.data.data()), kHead);
    auto w = StreamWindow::start(f.fetch(), "model.safetensors", kHead, f.data.size(), prefix, sha, s);
    EXPECT_TRUE(w) << w.error().message;
    return w ? std::move(*w) : nullptr;
}

std::string read(StreamWindow& w, uint64_t offset, size_t n) {
    std::string out(n, '\0');
    auto st = w.read(offset, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
    EXPECT_TRUE(st) << st.error().message;
    return out;
}

}  // namespace

TEST(StreamWindow, AReaderInOrderGetsEveryByteFetchedOnceNeverMoreThanTheWindowAhead) {
    MemoryFile f{ktest::patterned(1 << 20, 7)};
    constexpr uint64_t kCap = 96 * 1024;
    auto w = start(f, {kCap, 8 * 1024, 4}, sha256_of(f.data));
    ASSERT_TRUE(w);
    bool ahead = false;
    for (uint64_t at = kHead; at < f.data.size(); at += 5000) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(5000, f.data.size() - at));
        ASSERT_EQ(read(*w, at, n), f.data.substr(at, n)) << at;
        ahead = ahead || f.furthest > at + n + kCap;
    }
    EXPECT_FALSE(ahead);
    ASSERT_TRUE(w->finish());
    EXPECT_EQ(f.served, f.data.size() - kHead);
}

TEST(StreamWindow, ReadersTakingRunsInTurnGetTheFileBytes) {
    // As the tensor loop's workers take their tasks: in order, each at its
    // own pace, so a slow one may fall behind the window.
    MemoryFile f{ktest::patterned(1 << 20, 8)};
    auto w = start(f, {96 * 1024, 8 * 1024, 4}, sha256_of(f.data));
    ASSERT_TRUE(w);
    std::atomic<uint64_t> next_run{kHead};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (uint64_t at; (at = next_run.fetch_add(5000)) < f.data.size();) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(5000, f.data.size() - at));
                EXPECT_EQ(read(*w, at, n), f.data.substr(at, n)) << at;
            }
        });
    }
    for (auto& t : readers) t.join();
    ASSERT_TRUE(w->finish());
}

TEST(StreamWindow, SkippedBytesAndReadersBeyondOrBehindTheWindowNeverWaitForever) {
    // Every read here is one that a window moved only by reads would never
    // serve: far beyond the window while earlier bytes are unread, and
    // behind the window after it moved on.
    MemoryFile f{ktest::patterned(600 * 1024, 3)};
    auto w = start(f, {32 * 1024, 4 * 1024, 3}, sha256_of(f.data));
    ASSERT_TRUE(w);
    const struct {
        uint64_t offset;
        size_t n;
    } reads[] = {{kHead, 1000}, {400 * 1024, 6000}, {2000, 3000}, {599 * 1024, 1024}, {200 * 1024, 8 * 1024},
                 {150 * 1024, 100}};
    for (const auto& r : reads) EXPECT_EQ(read(*w, r.offset, r.n), f.data.substr(r.offset, r.n)) << r.offset;
    // A read wider than half the window comes on its own.
    EXPECT_EQ(read(*w, 50 * 1024, 20 * 1024), f.data.substr(50 * 1024, 20 * 1024));
    // The bytes nobody read are fetched and checked all the same.
    ASSERT_TRUE(w->finish());
    EXPECT_GE(f.served, f.data.size() - kHead);
}

TEST(StreamWindow, BytesThatDifferFromTheAnnouncedHashFailAtTheEnd) {
    const std::string good = ktest::patterned(200 * 1024, 5);
    for (bool read_first : {true, false}) {
        MemoryFile f{good};
        f.data[150 * 1024] ^= 1;
        auto w = start(f, {64 * 1024, 8 * 1024, 2}, sha256_of(good));
        ASSERT_TRUE(w);
        if (read_first) {
            EXPECT_EQ(read(*w, kHead, 1000), good.substr(kHead, 1000));
        }
        auto st = w->finish();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "Файл model.safetensors пришёл с ошибкой: SHA-256 " +
                                          to_hex(sha256_of(f.data)) + ", а Hugging Face сообщил " +
                                          to_hex(sha256_of(good)));
    }
    // The bytes before the streamed part count too.
    MemoryFile f{good};
    auto w = start(f, {64 * 1024, 8 * 1024, 2}, sha256_of(good.substr(1)));
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->finish());
}

TEST(StreamWindow, FinishingWithNothingReadFetchesTheRestOrNothingAtAll) {
    // A file that ends with its head has nothing to stream; without a hash
    // to check the rest is still fetched, so that every byte came.
    const std::string other = ktest::patterned(kHead, 9);
    const struct {
        uint64_t size;
        std::optional<std::string> hashed;  // the bytes whose SHA-256 is announced
        bool ok;
    } cases[] = {
        {kHead, std::nullopt, true},
        {kHead, ktest::patterned(kHead, 3), true},
        {kHead, other, false},
        {200 * 1024, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.hashed ? " hashed" : ""));
        MemoryFile f{ktest::patterned(c.size, 3)};
        auto w = start(f, {64 * 1024, 8 * 1024, 2}, c.hashed ? std::optional(sha256_of(*c.hashed)) : std::nullopt);
        ASSERT_TRUE(w);
        EXPECT_EQ(static_cast<bool>(w->finish()), c.ok);
        if (c.ok) {
            EXPECT_EQ(f.served, c.size - kHead);
        }
    }
}

TEST(StreamWindow, AFailedPieceReachesEveryWaitingReaderAndStopsTheOthers) {
    MemoryFile f{ktest::patterned(400 * 1024, 9)};
    f.before = [](ByteRange r) -> Status {
        if (r.begin > 100 * 1024) return fail("connection refused");
        return {};
    };
    auto w = start(f, {64 * 1024, 8 * 1024, 3}, std::nullopt);
    ASSERT_TRUE(w);
    std::vector<std::thread> readers;
    std::atomic<int> failed{0};
    for (uint64_t at : {uint64_t{kHead}, uint64_t{120 * 1024}, uint64_t{300 * 1024}}) {
        readers.emplace_back([&, at] {
            // Reads on from `at` until the failure comes.
            std::string buf(4096, '\0');
            for (uint64_t o = at; o + buf.size() <= f.data.size(); o += buf.size()) {
                auto st = w->read(o, std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
                if (!st) {
                    EXPECT_EQ(st.error().message, "connection refused");
                    ++failed;
                    return;
                }
            }
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(failed, 3);
    EXPECT_FALSE(w->finish());
}

TEST(StreamWindow, GoingAwayStopsConnectionsThatHang) {
    // Each piece's fetch hangs until it is called off.
    MemoryFile f{ktest::patterned(300 * 1024, 11)};
    std::atomic<int> hanging{0};
    auto fetch = [&](ByteRange, RangeSink&, const std::atomic<bool>& cancel) -> Status {
        ++hanging;
        while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return fail("cancelled");
    };
    auto prefix = std::span(reinterpret_cast<const uint8_t*>(f.data.data()), kHead);
    auto w = StreamWindow::start(fetch, "m", kHead, f.data.size(), prefix, std::nullopt, {64 * 1024, 8 * 1024, 4});
    ASSERT_TRUE(w);
    while (hanging < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w->reset();  // returns once every connection has stopped
    EXPECT_EQ(hanging, 4);
}

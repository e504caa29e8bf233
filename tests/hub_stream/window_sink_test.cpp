// The streaming window on its own: a file served from 127.0.0.1 in small
// pieces, its bytes after a known head fetched by a scheduler of its own
// into a window of bounded memory, and read as the conversion reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "hub_stream/span_sink.h"
#include "hub_stream/window_sink.h"
#include "support/test_server.h"
#include "support/test_util.h"
#include "main/reporter.h"

using namespace kelvamoor;
using ktest::HttpReply;
using ktest::HttpRequest;
using ktest::sha256_of;

namespace {

constexpr uint64_t kHead = 100;  // the bytes before the streamed part, known beforehand

class NoNotices : public TransferListener {
public:
    void retrying(const RetryNotice&) override {}
};

// Serves `data` at /blob in small pieces; a hook may answer instead.
class Served {
public:
    explicit Served(std::string bytes) : data(std::make_shared<const std::string>(std::move(bytes))) {
        server = std::make_unique<ktest::TestServer>([this](const HttpRequest& r) -> HttpReply {
            if (hook) {
                if (auto rep = hook(r)) return *rep;
            }
            return HttpReply{.shared_body = data, .piece = 3000};
        });
    }
    // The furthest end any request asked for.
    uint64_t furthest() const {
        uint64_t most = 0;
        for (const auto& r : server->requests()) {
            unsigned long long a = 0, b = 0;
            if (std::sscanf(r.header("Range").value_or("").c_str(), "bytes=%llu-%llu", &a, &b) == 2) {
                most = std::max<uint64_t>(most, b + 1);
            }
        }
        return most;
    }

    std::shared_ptr<const std::string> data;
    std::function<std::optional<HttpReply>(const HttpRequest&)> hook;  // set before the first request
    std::unique_ptr<ktest::TestServer> server;
};

// The file's bytes after the head streamed through a window of `capacity`,
// `chunk` bytes to a request, over `connections`.
class Streamed {
public:
    Streamed(Served& served, uint64_t capacity, uint64_t chunk, unsigned connections, std::optional<Sha256> sha)
        : pool(capacity) {
        TransferOptions options;
        options.connections = connections;
        options.parallel_min = 0;  // a small file is shared as a large one is
        options.backoff_base = std::chrono::milliseconds(5);
        scheduler = std::make_unique<TransferScheduler>(options, notices);
        const std::string& data = *served.data;
        window = std::make_unique<WindowSink>(
            WindowSink::Shape{"model.safetensors", kHead, data.size(),
                              std::span(reinterpret_cast<const uint8_t*>(data.data()), kHead), sha},
            pool, pool.capacity(), [this] { scheduler->wake(); }, nullptr);
        link->url = served.server->url() + "/blob";
        link->size = data.size();
        FileRequest req{.hub = {link->url, std::nullopt, "model.safetensors"}, .link = link};
        req.wanted = {{kHead, data.size()}};
        req.chunk = chunk;
        id = scheduler->add(req, *window);
    }
    ~Streamed() {
        scheduler->cancel(id);
        (void)scheduler->wait(id);
    }

    // A read as a source makes it: bytes the window does not hold come alone.
    Status read_at(uint64_t offset, std::span<uint8_t> dst) {
        auto held = window->read(offset, dst);
        if (!held) return std::unexpected(held.error());
        if (*held) return {};
        SpanSink sink(offset, dst);
        FileRequest req{.hub = {link->url, std::nullopt, "model.safetensors"}, .link = link};
        req.wanted = {{offset, offset + dst.size()}};
        req.parallel = false;
        return scheduler->wait(scheduler->add(req, sink));
    }
    std::string read(uint64_t offset, size_t n) {
        std::string out(n, '\0');
        auto st = read_at(offset, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
        EXPECT_TRUE(st) << error_text(st.error());
        return out;
    }

    NoNotices notices;
    BlockPool pool;
    std::shared_ptr<RemoteFile> link = std::make_shared<RemoteFile>();
    std::unique_ptr<TransferScheduler> scheduler;
    std::unique_ptr<WindowSink> window;
    TransferScheduler::FileId id = 0;
};

}  // namespace

TEST(WindowSink, AReaderInOrderGetsEveryByteFetchedOnceNeverMoreThanTheWindowAhead) {
    Served f(ktest::patterned(1 << 20, 7));
    constexpr uint64_t kCap = 96 * 1024;
    Streamed w(f, kCap, 8 * 1024, 4, sha256_of(*f.data));
    bool ahead = false;
    for (uint64_t at = kHead; at < f.data->size(); at += 5000) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(5000, f.data->size() - at));
        ASSERT_EQ(w.read(at, n), f.data->substr(at, n)) << at;
        ahead = ahead || f.furthest() > at + n + kCap;
    }
    EXPECT_FALSE(ahead);
    ASSERT_TRUE(w.window->finish());
    f.server->wait_idle();
    EXPECT_EQ(f.server->served("/blob"), f.data->size() - kHead);
}

TEST(WindowSink, ReadersTakingRunsInTurnGetTheFileBytes) {
    // As the tensor loop's workers take their tasks: in order, each at its
    // own pace, so a slow one may fall behind the window.
    Served f(ktest::patterned(1 << 20, 8));
    Streamed w(f, 96 * 1024, 8 * 1024, 4, sha256_of(*f.data));
    std::atomic<uint64_t> next_run{kHead};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (uint64_t at; (at = next_run.fetch_add(5000)) < f.data->size();) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(5000, f.data->size() - at));
                EXPECT_EQ(w.read(at, n), f.data->substr(at, n)) << at;
            }
        });
    }
    for (auto& t : readers) t.join();
    ASSERT_TRUE(w.window->finish());
}

TEST(WindowSink, SkippedBytesAndReadersBeyondOrBehindTheWindowNeverWaitForever) {
    // Every read here is one that a window moved only by reads would never
    // serve: far beyond the window while earlier bytes are unread, and
    // behind the window after it moved on.
    Served f(ktest::patterned(600 * 1024, 3));
    Streamed w(f, 32 * 1024, 4 * 1024, 3, sha256_of(*f.data));
    const struct {
        uint64_t offset;
        size_t n;
    } reads[] = {{kHead, 1000}, {400 * 1024, 6000}, {2000, 3000}, {599 * 1024, 1024}, {200 * 1024, 8 * 1024},
                 {150 * 1024, 100}};
    for (const auto& r : reads) EXPECT_EQ(w.read(r.offset, r.n), f.data->substr(r.offset, r.n)) << r.offset;
    // A read wider than half the window comes on its own.
    EXPECT_EQ(w.read(50 * 1024, 20 * 1024), f.data->substr(50 * 1024, 20 * 1024));
    // The bytes nobody read are fetched and checked all the same.
    ASSERT_TRUE(w.window->finish());
    f.server->wait_idle();
    EXPECT_GE(f.server->served("/blob"), f.data->size() - kHead);
}

TEST(WindowSink, BytesThatDifferFromTheAnnouncedHashFailAtTheEnd) {
    const std::string good = ktest::patterned(200 * 1024, 5);
    for (bool read_first : {true, false}) {
        std::string bad = good;
        bad[150 * 1024] ^= 1;
        Served f(bad);
        Streamed w(f, 64 * 1024, 8 * 1024, 2, sha256_of(good));
        if (read_first) {
            EXPECT_EQ(w.read(kHead, 1000), good.substr(kHead, 1000));
        }
        auto st = w.window->finish();
        ASSERT_FALSE(st);
        EXPECT_EQ(error_text(st.error()), "Файл model.safetensors пришёл с ошибкой: SHA-256 " + to_hex(sha256_of(bad)) +
                                          ", а Hugging Face сообщил " + to_hex(sha256_of(good)));
    }
    // The bytes before the streamed part count too.
    Served f(good);
    Streamed w(f, 64 * 1024, 8 * 1024, 2, sha256_of(good.substr(1)));
    EXPECT_FALSE(w.window->finish());
}

TEST(WindowSink, FinishingWithNothingReadFetchesTheRestOrNothingAtAll) {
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
        Served f(ktest::patterned(c.size, 3));
        Streamed w(f, 64 * 1024, 8 * 1024, 2, c.hashed ? std::optional(sha256_of(*c.hashed)) : std::nullopt);
        EXPECT_EQ(static_cast<bool>(w.window->finish()), c.ok);
        if (c.ok) {
            f.server->wait_idle();
            EXPECT_EQ(f.server->served("/blob"), c.size - kHead);
        }
    }
}

TEST(WindowSink, AFailedRequestReachesEveryWaitingReader) {
    Served f(ktest::patterned(400 * 1024, 9));
    f.hook = [](const HttpRequest& r) -> std::optional<HttpReply> {
        unsigned long long a = 0;
        if (std::sscanf(r.header("Range").value_or("").c_str(), "bytes=%llu-", &a) == 1 && a > 100 * 1024) {
            return HttpReply{.status = 404, .body = "gone"};
        }
        return std::nullopt;
    };
    Streamed w(f, 64 * 1024, 8 * 1024, 3, std::nullopt);
    std::vector<std::thread> readers;
    std::atomic<int> failed{0};
    for (uint64_t at : {uint64_t{kHead}, uint64_t{120 * 1024}, uint64_t{300 * 1024}}) {
        readers.emplace_back([&, at] {
            // Reads on from `at` until the failure comes.
            std::string buf(4096, '\0');
            for (uint64_t o = at; o + buf.size() <= f.data->size(); o += buf.size()) {
                auto held = w.window->read(o, std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
                if (!held) {
                    EXPECT_TRUE(error_text(held.error()).ends_with(": status code 404")) << error_text(held.error());
                    ++failed;
                    return;
                }
            }
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(failed, 3);
    EXPECT_FALSE(w.window->finish());
}

TEST(WindowSink, GoingAwayStopsConnectionsThatHang) {
    // Every request's reply stops after its head until it is called off.
    Served f(ktest::patterned(300 * 1024, 11));
    f.hook = [&](const HttpRequest&) -> std::optional<HttpReply> {
        return HttpReply{.shared_body = f.data, .stall_after = 0, .stall_ms = 600000};
    };
    auto w = std::make_unique<Streamed>(f, 64 * 1024, 8 * 1024, 4, std::nullopt);
    while (f.server->requests().size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w.reset();  // returns once every connection has stopped
    f.server->wait_idle();
    EXPECT_EQ(f.server->most_open("/blob"), 4);
}

// The hash beside a transfer: bytes made ready in pieces from another
// thread are hashed in order, and a hasher that has stopped says so (its
// owner then stops holding the transfer back for it); the gate of a sink
// holds a file back while its hash lags, and gives the verdict.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hf_downloader/hash_gate.h"
#include "hf_downloader/ordered_hasher.h"
#include "support/test_server.h"
#include "support/test_util.h"
#include "main/reporter.h"

using namespace kelvamoor;

TEST(OrderedHasher, HashesReadyBytesInOrderAndSaysWhenItHasStopped) {
    const std::string data = ktest::patterned(9 * (uint64_t{1} << 20) + 321, 7);
    struct Case {
        uint64_t fail_at;  // the visitor fails for bytes from here on (past the end: never)
    } cases[] = {{data.size() + 1}, {5 * (uint64_t{1} << 20) + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_at);
        std::atomic<uint64_t> told{0};
        OrderedHasher hasher(
            [&](uint64_t from, uint64_t to, const OrderedHasher::Feed& feed) -> Status {
                if (to > c.fail_at) return fail("lost");
                feed(std::span(reinterpret_cast<const uint8_t*>(data.data()) + from, to - from));
                return {};
            },
            [&](uint64_t hashed) { told = hashed; });
        EXPECT_TRUE(hasher.moving());
        std::thread feeder([&] {
            for (uint64_t ready = 0; ready < data.size(); ready += 777777) hasher.advance(ready);
        });
        feeder.join();
        auto digest = hasher.finish(data.size());
        if (c.fail_at > data.size()) {
            ASSERT_TRUE(digest) << error_text(digest.error());
            EXPECT_EQ(to_hex(*digest), ktest::sha256_hex(data));
            EXPECT_EQ(told.load(), data.size());
            EXPECT_EQ(hasher.hashed(), data.size());
        } else {
            ASSERT_FALSE(digest);
            EXPECT_EQ(error_text(digest.error()), "lost");
            EXPECT_FALSE(hasher.moving());
            EXPECT_LT(hasher.hashed(), c.fail_at);
        }
    }
}

namespace {

// Bytes to hash, read back only as far as the test lets the hash go.
class SlowStore {
public:
    explicit SlowStore(std::string bytes) : data(std::move(bytes)) {}
    Status visit(uint64_t from, uint64_t to, const OrderedHasher::Feed& feed) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return allowed >= to; });
        lock.unlock();
        feed(std::span(reinterpret_cast<const uint8_t*>(data.data()) + from, to - from));
        return {};
    }
    void allow(uint64_t to) {
        {
            std::lock_guard lock(mu);
            allowed = to;
        }
        cv.notify_all();
    }
    const std::string data;

private:
    std::mutex mu;
    std::condition_variable cv;
    uint64_t allowed = 0;
};

}  // namespace

TEST(HashGate, AFileThatComesFasterThanItIsHashedWaitsForItsHash) {
    constexpr uint64_t kLead = 1000;
    SlowStore store(ktest::patterned(20000, 9));
    std::atomic<int> rooms{0};
    HashGate gate(
        ktest::sha256_of(store.data),
        [&](uint64_t from, uint64_t to, const OrderedHasher::Feed& feed) { return store.visit(from, to, feed); },
        [&] { ++rooms; }, {}, kLead);
    // Bytes in order run ahead of a hash that cannot move: past the lead,
    // no connection takes more, not even the one that carries the file on.
    gate.arrived(0, 900);
    EXPECT_TRUE(gate.taking(900));
    gate.arrived(900, 2100);
    EXPECT_EQ(gate.ready(), 3000u);
    EXPECT_FALSE(gate.taking(3000));
    EXPECT_FALSE(gate.taking(9000));
    // The hash catches up by half the lead: the bytes are taken again.
    store.allow(3000);
    for (int i = 0; i < 2000 && rooms == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rooms, 1);
    EXPECT_EQ(gate.hashed(), 3000u);
    EXPECT_TRUE(gate.taking(3000));
    // Bytes that came out of order join the ready ones, far ahead of the
    // hash: the connection that carries the file on keeps its pace, the
    // others wait.
    gate.arrived(5000, 3000);
    EXPECT_EQ(gate.ready(), 3000u);
    gate.arrived(3000, 2000);
    EXPECT_EQ(gate.ready(), 8000u);
    EXPECT_TRUE(gate.taking(8000));
    EXPECT_FALSE(gate.taking(12000));
    // The verdict: the whole file against what was announced.
    gate.arrived(8000, 12000);
    store.allow(20000);
    EXPECT_TRUE(gate.verdict(20000, "f", HubFault::HashDiffers));

    // Another file's bytes: a mismatch, named.
    SlowStore other(ktest::patterned(5000, 2));
    other.allow(5000);
    HashGate wrong(
        ktest::sha256_of(store.data),
        [&](uint64_t from, uint64_t to, const OrderedHasher::Feed& feed) { return other.visit(from, to, feed); }, {});
    wrong.arrived(0, 5000);
    auto st = wrong.verdict(5000, "f", HubFault::StreamHashDiffers);
    ASSERT_FALSE(st);
    ASSERT_TRUE(hub_error_of(st.error()));
    EXPECT_EQ(hub_error_of(st.error())->fault, HubFault::StreamHashDiffers);
    EXPECT_EQ(error_text(st.error()), "Файл f пришёл с ошибкой: SHA-256 " + ktest::sha256_hex(other.data) +
                                          ", а Hugging Face сообщил " + ktest::sha256_hex(store.data));
    // Without an announced hash nothing waits and nothing is checked.
    HashGate none(std::nullopt, nullptr, {});
    none.arrived(0, 100000);
    EXPECT_TRUE(none.taking(100000));
    EXPECT_EQ(none.hashed(), 100000u);
    EXPECT_TRUE(none.verdict(100000, "f", HubFault::HashDiffers));
}

// The hasher beside a transfer: bytes made ready in pieces from another
// thread are hashed in order, and a hasher that has stopped says so (its
// owner then stops holding the transfer back for it).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

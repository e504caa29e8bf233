#include <gtest/gtest.h>

#include "common/text.h"

using namespace kelvamoor;

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain ascii"));
    EXPECT_TRUE(is_valid_utf8("Привет, 😀"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
}

TEST(Text, UnicodeLowerIsFull) {
    EXPECT_EQ(unicode_lower("Q4_K_M"), "q4_k_m");
    EXPECT_EQ(unicode_lower("Q4_\u212A_M"), "q4_k_m");  // KELVIN SIGN
    EXPECT_EQ(unicode_lower("ТОКЕНИЗАТОР"), "токенизатор");
}

TEST(Text, PlainU64) {
    unsigned long long v = 0;
    EXPECT_TRUE(parse_plain_u64("+42", v));
    EXPECT_EQ(v, 42u);
    EXPECT_TRUE(parse_plain_u64("18446744073709551615", v));
    EXPECT_EQ(v, 18446744073709551615ull);
    for (const char* bad : {"", "+", "-1", "18446744073709551616", "1 ", "0x10", "++1"}) {
        EXPECT_FALSE(parse_plain_u64(bad, v)) << bad;
    }
}

TEST(Text, DigitsU64TakesNoSign) {
    uint64_t v = 0;
    EXPECT_TRUE(parse_digits_u64("18446744073709551615", v));
    EXPECT_EQ(v, 18446744073709551615ull);
    for (const char* bad : {"", "+42", "-1", "18446744073709551616", "1 ", "0x10"}) {
        EXPECT_FALSE(parse_digits_u64(bad, v)) << bad;
    }
}

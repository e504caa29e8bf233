/*
 * Checks the text helpers at their boundaries: UTF-8 validation, lower-casing, two strict readers
 * of unsigned 64-bit numbers, and the escaping of text meant for messages. The tests share no
 * state, and the loops print the input that failed.
 */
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
    // The sign takes three bytes and its lower case, a plain k, takes one, so the result can be
    // shorter than the input.
    EXPECT_EQ(unicode_lower("Q4_\u212A_M"), "q4_k_m");  // KELVIN SIGN
    EXPECT_EQ(unicode_lower("ТОКЕНИЗАТОР"), "токенизатор");
}

TEST(Text, PlainU64) {
    unsigned long long v = 0;
    EXPECT_TRUE(parse_plain_u64("+42", v));
    EXPECT_EQ(v, 42u);
    EXPECT_TRUE(parse_plain_u64("18446744073709551615", v));
    EXPECT_EQ(v, 18446744073709551615ull);
    // The whole text must be one number: a trailing space, a second plus or a hex prefix refuses
    // it. 18446744073709551616 is 2^64, one past the largest value, and must be refused rather
    // than wrap to 0.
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

TEST(Text, EscapeControlsLeavesPrintableTextAlone) {
    const struct {
        std::string in, escaped, quoted;
    } cases[] = {
        {"model.embed_tokens.weight", "model.embed_tokens.weight", "\"model.embed_tokens.weight\""},
        {"тензор \"a\\b\"", "тензор \"a\\b\"", "\"тензор \\\"a\\\\b\\\"\""},
        {std::string("a\0b", 3), "a\\0b", "\"a\\0b\""},
        {"\t\r\n", "\\t\\r\\n", "\"\\t\\r\\n\""},
        {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}", "\"\\u{1b}[31mred\\u{7f}\""},
        {"\x05", "\\u{5}", "\"\\u{5}\""},
        {"\xc2\x9b" "2J", "\\u{9b}2J", "\"\\u{9b}2J\""},  // C1 CSI
        {"\xc2\xa0", "\xc2\xa0", "\"\xc2\xa0\""},          // no-break space is printable
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.in), c.escaped) << c.in;
        EXPECT_EQ(quote_for_message(c.in), c.quoted) << c.in;
    }
}

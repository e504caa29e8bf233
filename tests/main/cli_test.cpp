/*
 * Checks, table by table, how command-line arguments are split into flags and positionals, how a
 * quantisation name becomes a QuantType, and how a number of seconds is printed. Each test loops
 * over inputs paired with expected results and shares no state with the others. The Russian texts
 * are compared whole, so a change of wording in the program must be repeated here.
 */
#include <gtest/gtest.h>

#include "main/cli.h"
#include "main/reporter.h"

using namespace kelvamoor;

namespace {

struct ScanCase {
    std::vector<std::string> args;
    ScanOutcome outcome;
    bool hf;
    // An absent value and an empty one differ: `{}` in a row means no directory was kept, "" that
    // an empty string was given.
    std::optional<std::string> cache_dir;
    bool verbose;
    std::vector<std::string> positionals;
};

}  // namespace

TEST(Cli, ArgumentScan) {
    // Fewer than two positionals give Usage, but there is no upper limit: the row with five still
    // gives Run.
    const std::vector<ScanCase> cases = {
        {{}, ScanOutcome::Usage, false, {}, false, {}},
        {{"only"}, ScanOutcome::Usage, false, {}, false, {"only"}},
        {{"src", "out", "-h"}, ScanOutcome::Help, false, {}, false, {"src", "out"}},
        {{"--help", "src"}, ScanOutcome::Help, false, {}, false, {}},
        {{"-v", "src", "--verbose", "out"}, ScanOutcome::Run, false, {}, true, {"src", "out"}},
        // Options anywhere; a trailing --cache-dir drops an earlier value.
        {{"--cache-dir", "/c", "--hf", "org/m", "out", "--cache-dir"}, ScanOutcome::Run, true, {}, false,
         {"org/m", "out"}},
        // The argument after --cache-dir is taken whatever it looks like.
        {{"--cache-dir", "--hf", "org/m", "out"}, ScanOutcome::Run, false, "--hf", false, {"org/m", "out"}},
        {{"--cache-dir", "", "a", "b"}, ScanOutcome::Run, false, "", false, {"a", "b"}},
        {{"--cache-dir", "x", "--cache-dir", "y", "a", "b"}, ScanOutcome::Run, false, "y", false, {"a", "b"}},
        // Unknown options, the = form and the empty string are positionals.
        {{"--bogus", "src", "out", "--cache-dir=/c", ""}, ScanOutcome::Run, false, {}, false,
         {"--bogus", "src", "out", "--cache-dir=/c", ""}},
        {{"-V", "x"}, ScanOutcome::Run, false, {}, false, {"-V", "x"}},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        auto r = scan_args(c.args);
        EXPECT_EQ(r.outcome, c.outcome) << label;
        // Help rows are judged by outcome alone, so the option values written in them are never
        // compared.
        if (c.outcome == ScanOutcome::Help) continue;
        EXPECT_EQ(r.options.hf, c.hf) << label;
        EXPECT_EQ(r.options.cache_dir, c.cache_dir) << label;
        EXPECT_EQ(r.options.verbose, c.verbose) << label;
        EXPECT_EQ(r.options.positionals, c.positionals) << label;
    }
}

TEST(Cli, QuantTypeResolution) {
    // Case and the leading q do not matter, and no name at all means F16. The Kelvin sign
    // lower-cases to a plain k only under Unicode rules, so ASCII-only lowering would fail that
    // row.
    const std::vector<std::pair<std::optional<std::string>, QuantType>> ok = {
        {std::nullopt, QuantType::F16}, {"f32", QuantType::F32},         {"BF16", QuantType::BF16},
        {"Q4_K_M", QuantType::Q4_K_M},  {"4_k_m", QuantType::Q4_K_M},    {"8_0", QuantType::Q8_0},
        {"q6_k", QuantType::Q6_K},      {"Q4_\u212A_M", QuantType::Q4_K_M},  // KELVIN SIGN
    };
    for (const auto& [text, want] : ok) {
        auto r = parse_quant_type(text);
        ASSERT_TRUE(r.has_value()) << text.value_or("(none)");
        EXPECT_EQ(*r, want) << text.value_or("(none)");
    }
    const std::string list =
        "bf16, f16, f32, q2_k, q3_k_l, q3_k_m, q3_k_s, q4_0, q4_1, q4_k_m, q4_k_s, q5_0, q5_1, q5_k_m, "
        "q5_k_s, q6_k, q8_0";
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"q4_k", "\"q4_k\""},
        {"Q4_K", "\"Q4_K\""},  // quoted as typed, not lower-cased
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
        {std::string("z\0z", 3), "\"z\\0z\""},
        {"\x1b[1m\x7f", "\"\\u{1b}[1m\\u{7f}\""},
        {"\x01\xc2\x85", "\"\\u{1}\\u{85}\""},
        {"ф4", "\"ф4\""},
    };
    for (const auto& [text, quoted] : bad) {
        auto r = parse_quant_type(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, "Неизвестный формат: " + quoted + "\nДоступно: " + list);
    }
}

TEST(Cli, ElapsedFormat) {
    // Seconds are always shown and zero minutes are left out once there are hours, so 3600 has no
    // minutes part. Hours do not roll over into days: 90061 = 25 * 3600 + 61.
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "0с"},          {59, "59с"},          {60, "1м 0с"},          {3600, "1ч 0с"},
        {3659, "1ч 59с"},   {3661, "1ч 1м 1с"},   {3725, "1ч 2м 5с"},     {90061, "25ч 1м 1с"},
        {7200, "2ч 0с"},    {119, "1м 59с"},
    };
    for (const auto& [s, text] : cases) EXPECT_EQ(format_elapsed(s), text) << s;
}

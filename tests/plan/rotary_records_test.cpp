/*
 * Checks what a model configuration's rotary settings turn into: key-value records, an optional
 * note and a list of frequency divisors. Configurations are written as JSON, passed to
 * rotary_records with a key prefix, and the result is compared as text. In these tests linear and
 * yarn scaling give records, llama3 scaling gives divisors instead, and a scaling that cannot be
 * expressed gives a note while the dimension count stays. The first test walks a table of such
 * cases, and the second pins the divisors by index.
 */
#include <gtest/gtest.h>

#include "plan/rotary_records.h"
#include "support/kv_text.h"

using namespace kelvamoor;
using kvtext::config;

namespace {

// A configuration with heads of 16 values and the given extra keys.
HfConfig with(const std::string& keys) {
    // The object is left open here so that extra keys can follow; the comma is added only when
    // there are some, since JSON allows none before the closing brace. The 4096 positions reappear
    // in the note for "dynamic" scaling.
    return config(R"({"hidden_size":64,"num_attention_heads":4,"rope_theta":500000,"max_position_embeddings":4096)" +
                  std::string(keys.empty() ? "" : ",") + keys + "}");
}

// Flattens a note to "kind subject detail", or to an empty string when there is none, so that the
// table can hold plain text. Both separators are written even around empty parts: an unknown type
// without a readable name gives "unknown type" and two spaces.
std::string note_text(const std::optional<EngineNote>& note) {
    if (!note) return "";
    // Indexed by the numeric value of the note's kind, so the order must follow the enumeration,
    // and a new kind needs its string here or the lookup runs past the end.
    static const char* kinds[] = {"unknown family", "left out", "image side", "dynamic", "unknown type", "unusable"};
    return std::string(kinds[static_cast<int>(note->kind)]) + " " + note->subject + " " + note->detail;
}

}  // namespace

// The rotated part of a head, and the scaling records of each type with
// both spellings of the type's key, where the configuration puts them.
TEST(RotaryRecords, RecordsOfEachScalingType) {
    // 64 / 4 = 16 values per head, all rotated unless a row says otherwise. A fraction scales it,
    // as in 128 * 0.75 = 96, while one given as a string or above 1 leaves it at 16.
    const std::string dims = "llama.rope.dimension_count=u32:16";
    // One row of the table. Where a row gives both type keys, rope_type decides even if it is
    // null, with no fall back to type. An explicit yarn attention factor is divided by 0.1 *
    // ln(factor) + 1: 0.8 / 1.138629 = 0.702599 for factor 4, and 0.5 unchanged for factor 1, as
    // ln 1 is 0.
    struct Case {
        // Raw JSON members without the enclosing braces, spliced in by with().
        std::string keys;
        std::vector<std::string> records;
        std::string note;
    } cases[] = {
        {"", {dims}, ""},
        {R"("rope_scaling":null)", {dims}, ""},
        {R"("rope_scaling":{"rope_type":"default"})", {dims}, ""},
        // Only the rotated part of a head.
        {R"("partial_rotary_factor":0.5)", {"llama.rope.dimension_count=u32:8"}, ""},
        {R"("head_dim":128,"partial_rotary_factor":0.75)", {"llama.rope.dimension_count=u32:96"}, ""},
        {R"("text_config":{"partial_rotary_factor":0.25})", {"llama.rope.dimension_count=u32:4"}, ""},
        {R"("partial_rotary_factor":"0.5")", {dims}, ""},
        {R"("partial_rotary_factor":1.5)", {dims}, ""},
        {R"("rope_scaling":{"type":"linear","factor":8})",
         {dims, "llama.rope.scaling.type=str:linear", "llama.rope.scaling.factor=f32:8"}, ""},
        {R"("rope_scaling":{"rope_type":"linear","factor":2.5,"type":"yarn"})",
         {dims, "llama.rope.scaling.type=str:linear", "llama.rope.scaling.factor=f32:2.5"}, ""},
        // Gemma 3 with an image side keeps it in text_config.
        {R"("text_config":{"rope_scaling":{"factor":8.0,"rope_type":"linear"}})",
         {dims, "llama.rope.scaling.type=str:linear", "llama.rope.scaling.factor=f32:8"}, ""},
        {R"("rope_scaling":{"factor":4.0,"original_max_position_embeddings":32768,"type":"yarn"})",
         {dims, "llama.rope.scaling.type=str:yarn", "llama.rope.scaling.factor=f32:4",
          "llama.rope.scaling.original_context_length=u32:32768"},
         ""},
        // The configuration's own attention factor, over the temperature
        // 0.1·ln 4 + 1 that the engines apply themselves.
        {R"("rope_scaling":{"rope_type":"yarn","factor":4,"original_max_position_embeddings":4096,)"
         R"("attention_factor":0.8,"beta_fast":32,"beta_slow":1})",
         {dims, "llama.rope.scaling.type=str:yarn", "llama.rope.scaling.factor=f32:4",
          "llama.rope.scaling.original_context_length=u32:4096", "llama.rope.scaling.attn_factor=f32:0.702599108"},
         ""},
        {R"("rope_scaling":{"rope_type":"yarn","factor":1,"attention_factor":0.5})",
         {dims, "llama.rope.scaling.type=str:yarn", "llama.rope.scaling.factor=f32:1",
          "llama.rope.scaling.attn_factor=f32:0.5"},
         ""},
        {R"("rope_scaling":{"rope_type":"yarn","factor":4,"attention_factor":null})",
         {dims, "llama.rope.scaling.type=str:yarn", "llama.rope.scaling.factor=f32:4"}, ""},
        // What the engines cannot be told.
        {R"("rope_scaling":{"type":"dynamic","factor":2.0})", {dims}, "dynamic dynamic 4096"},
        {R"("rope_scaling":{"rope_type":"longrope","long_factor":[1,2],"short_factor":[1,1]})", {dims},
         "unknown type longrope "},
        {R"("rope_scaling":{"type":"su"})", {dims}, "unknown type su "},
        {R"("rope_scaling":{"factor":2.0})", {dims}, "unknown type  "},
        {R"("rope_scaling":{"rope_type":null,"type":"linear","factor":2})", {dims}, "unknown type  "},
        {R"("rope_scaling":{"rope_type":7,"factor":2})", {dims}, "unknown type  "},
        {R"("rope_scaling":"linear")", {dims}, "unknown type  "},
        {R"("rope_scaling":{"type":"Linear","factor":2})", {dims}, "unknown type Linear "},
        // A known type with a value missing or unusable.
        {R"("rope_scaling":{"type":"linear"})", {dims}, "unusable linear factor"},
        {R"("rope_scaling":{"type":"linear","factor":0})", {dims}, "unusable linear factor"},
        {R"("rope_scaling":{"type":"yarn","factor":"4"})", {dims}, "unusable yarn factor"},
        {R"("rope_scaling":{"type":"yarn","factor":4,"original_max_position_embeddings":4096.5})", {dims},
         "unusable yarn original_max_position_embeddings"},
        {R"("rope_scaling":{"type":"yarn","factor":4,"attention_factor":-1})", {dims},
         "unusable yarn attention_factor"},
        {R"("rope_scaling":{"rope_type":"llama3","factor":8,"high_freq_factor":4,)"
         R"("original_max_position_embeddings":8192})",
         {dims}, "unusable llama3 low_freq_factor"},
        {R"("rope_scaling":{"rope_type":"llama3","factor":8,"low_freq_factor":4,"high_freq_factor":4,)"
         R"("original_max_position_embeddings":8192})",
         {dims}, "unusable llama3 high_freq_factor"},
        {R"("rope_scaling":{"rope_type":"llama3","factor":8,"low_freq_factor":1,"high_freq_factor":4})", {dims},
         "unusable llama3 original_max_position_embeddings"},
    };
    for (const Case& c : cases) {
        // Prints the row's JSON with a failure, as the rows share the same assertions.
        SCOPED_TRACE(c.keys);
        const RotaryRecords got = rotary_records(with(c.keys), "llama");
        // Compares order and number too, so a scaling that ends in a note must not leave some of
        // its records behind.
        EXPECT_EQ(kvtext::records(got.records), c.records);
        EXPECT_EQ(note_text(got.note), c.note);
        // Holds for the llama3 rows as well: each has one value missing or unusable, and no
        // partial list may come out.
        EXPECT_TRUE(got.frequency_divisors.empty());
    }
    // "dynamic" without a context length names none.
    const RotaryRecords dynamic = rotary_records(config(R"({"head_dim":16,"rope_scaling":{"type":"dynamic"}})"), "x");
    // Built without with(), which would supply 4096 as the context length. The detail is empty,
    // and the space before it remains.
    EXPECT_EQ(note_text(dynamic.note), "dynamic dynamic ");
    // A base that gives no frequencies.
    const RotaryRecords theta = rotary_records(
        config(R"({"head_dim":16,"rope_theta":-1,"rope_scaling":{"rope_type":"llama3","factor":8,)"
               R"("low_freq_factor":1,"high_freq_factor":4,"original_max_position_embeddings":8192}})"),
        "x");
    // The other llama3 values are all usable, so the negative base is the only one left to name.
    EXPECT_EQ(note_text(theta.note), "unusable llama3 rope_theta");
    EXPECT_TRUE(theta.frequency_divisors.empty());
    // Nothing when the head size cannot be computed.
    const RotaryRecords none = rotary_records(config(R"({"hidden_size":64,"num_attention_heads":0})"), "x");
    // Without head_dim the size would be 64 divided by 0 heads, so even the dimension count is
    // left out.
    EXPECT_TRUE(none.records.empty());
}

// Llama 3.1's scaling (heads of 128, base 500000, factor 8, low and high
// frequency factors 1 and 4, trained for 8192 positions): no scaling
// records; 64 divisors, 1 up to the wavelength 8192/4, 8 from 8192 on,
// and between them values that rise from one to the other.
TEST(RotaryRecords, Llama3FrequencyDivisors) {
    const RotaryRecords got = rotary_records(
        config(R"({"hidden_size":4096,"num_attention_heads":32,"rope_theta":500000.0,)"
               R"("rope_scaling":{"factor":8.0,"low_freq_factor":1.0,"high_freq_factor":4.0,)"
               R"("original_max_position_embeddings":8192,"rope_type":"llama3"}})"),
        "llama");
    EXPECT_EQ(kvtext::records(got.records), std::vector<std::string>{"llama.rope.dimension_count=u32:128"});
    EXPECT_FALSE(got.note);
    // Stops the test on a wrong size, because the loops below index up to 63. There is one divisor
    // for each pair of rotated values, 128 / 2.
    ASSERT_EQ(got.frequency_divisors.size(), 64u);
    // The wavelength at index i is 2 * pi * 500000^(i/64). Index 28 gives about 1957, still under
    // 8192 / 4 = 2048, and index 29 about 2402.
    for (size_t i = 0; i <= 28; ++i) EXPECT_EQ(got.frequency_divisors[i], 1.0f) << i;
    // For index 29, 8192 / 2401.7 = 3.411 lies (3.411 - 1) / (4 - 1) = 0.8036 of the way from the
    // low factor to the high one. The frequency is then scaled by 0.1964 / 8 + 0.8036 = 0.8282,
    // and its reciprocal is 1.2075.
    const float between[] = {1.20748389f, 1.55341458f, 2.0263133f, 2.69452977f, 3.6842525f, 5.2573266f};
    // These values carry rounding, so a few units in the last place are allowed; the flat bands on
    // both sides must be exact.
    for (size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(got.frequency_divisors[29 + i], between[i]) << 29 + i;
    // Index 34 has a wavelength of about 6695 and index 35 about 8219, the first beyond 8192.
    for (size_t i = 35; i < 64; ++i) EXPECT_EQ(got.frequency_divisors[i], 8.0f) << i;
    // Without a base, the families' own 10000: the bands move.
    const RotaryRecords base = rotary_records(
        config(R"({"head_dim":128,"rope_scaling":{"factor":8.0,"low_freq_factor":1.0,"high_freq_factor":4.0,)"
               R"("original_max_position_embeddings":8192,"rope_type":"llama3"}})"),
        "llama");
    ASSERT_EQ(base.frequency_divisors.size(), 64u);
    // With base 10000 the wavelength is about 1987 at index 40 and 2294 at index 41, so 2048 is
    // crossed between them.
    EXPECT_EQ(base.frequency_divisors[40], 1.0f);
    EXPECT_GT(base.frequency_divisors[41], 1.0f);
    EXPECT_LT(base.frequency_divisors[49], 8.0f);
    // The upper edge moves too: about 7256 at index 49 and 8379 at index 50, on either side of
    // 8192.
    EXPECT_EQ(base.frequency_divisors[50], 8.0f);
}

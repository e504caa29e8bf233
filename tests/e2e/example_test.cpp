// Whole runs of the binary on the shipped example model.
#include "e2e/e2e_util.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

// One accepted type name and its effects: arg is what the command line gets, canonical is the name
// printed back (and used here for the output file), and file_type is the number expected under
// general.file_type.
struct TypeCase {
    std::string arg;
    std::string canonical;
    GgmlType matrix_type;  // two-dimensional weights
    uint32_t file_type;
};

// "Q4_1" and "5_0" are deliberate: a type name is matched without regard to case, and the leading
// q may be left out. Both must come back in canonical form.
const std::vector<TypeCase> kTypes = {
    {"f32", "f32", GgmlType::F32, 0},       {"f16", "f16", GgmlType::F16, 1},
    {"bf16", "bf16", GgmlType::BF16, 32},   {"q4_0", "q4_0", GgmlType::Q4_0, 2},
    {"Q4_1", "q4_1", GgmlType::Q4_1, 3},    {"5_0", "q5_0", GgmlType::Q5_0, 8},
    {"q5_1", "q5_1", GgmlType::Q5_1, 9},    {"q8_0", "q8_0", GgmlType::Q8_0, 7},
};

// Names the converter accepts and echoes, but for which it writes the same bytes as for f16.
const std::vector<std::string> kKquants = {"q2_k",   "q3_k_s", "q3_k_m", "q3_k_l", "q4_k_s",
                                           "q4_k_m", "q5_k_s", "q5_k_m", "q6_k"};

// The example's tensors in the order the output must list them: the embedding, 11 for each of the
// two layers, and the final norm, 1 + 2 * 11 + 1 = 24, the count in the printed messages. Only the
// two-dimensional weights take the requested type; the norms stay F32 whatever was asked. Moving a
// line here changes the offsets check_tensors expects.
std::vector<e2e::ExpectedTensor> example_tensors(GgmlType matrix) {
    const std::string shard = e2e::example_model() + "/model.safetensors";
    std::vector<e2e::ExpectedTensor> t;
    t.push_back({shard, "model.embed_tokens.weight", "token_embd.weight", {512, 64}, matrix});
    for (int i = 0; i < 2; ++i) {
        std::string p = "model.layers." + std::to_string(i) + ".";
        std::string b = "blk." + std::to_string(i) + ".";
        t.push_back({shard, p + "input_layernorm.weight", b + "attn_norm.weight", {64}, GgmlType::F32});
        t.push_back({shard, p + "self_attn.q_proj.weight", b + "attn_q.weight", {64, 64}, matrix});
        t.push_back({shard, p + "self_attn.k_proj.weight", b + "attn_k.weight", {32, 64}, matrix});
        t.push_back({shard, p + "self_attn.v_proj.weight", b + "attn_v.weight", {32, 64}, matrix});
        t.push_back({shard, p + "self_attn.o_proj.weight", b + "attn_output.weight", {64, 64}, matrix});
        t.push_back({shard, p + "self_attn.q_norm.weight", b + "attn_q_norm.weight", {16}, GgmlType::F32});
        t.push_back({shard, p + "self_attn.k_norm.weight", b + "attn_k_norm.weight", {16}, GgmlType::F32});
        t.push_back({shard, p + "post_attention_layernorm.weight", b + "ffn_norm.weight", {64}, GgmlType::F32});
        t.push_back({shard, p + "mlp.gate_proj.weight", b + "ffn_gate.weight", {128, 64}, matrix});
        t.push_back({shard, p + "mlp.up_proj.weight", b + "ffn_up.weight", {128, 64}, matrix});
        t.push_back({shard, p + "mlp.down_proj.weight", b + "ffn_down.weight", {64, 128}, matrix});
    }
    t.push_back({shard, "model.norm.weight", "output_norm.weight", {64}, GgmlType::F32});
    return t;
}

}  // namespace

TEST(Example, EveryOutputTypeConvertsExactly) {
    TempDir dir;
    for (const auto& c : kTypes) {
        SCOPED_TRACE(c.arg);
        std::string out = dir / (c.canonical + ".gguf");
        auto r = ktest::run_kelvamoor({e2e::example_model(), out, c.arg});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The whole standard output is compared, so the progress steps matter: a carriage return
        // comes before each count, and with 24 tensors the counts are 20 and the final 24. The
        // elapsed time is part of the comparison and must read 0.
        EXPECT_EQ(r.out, "[kelvamoor] Конвертация 24 тензоров → " + c.canonical +
                             "...\n\r[kelvamoor] 20/24\r[kelvamoor] 24/24\n[kelvamoor] Записано: 24 тензоров\n"
                             "[kelvamoor] Готово: " + out + "\n[kelvamoor] Время: 0с\n");
        auto g = ktest::read_gguf(out);
        EXPECT_EQ(g.version, 3u);
        const std::vector<std::string> want_keys = {
            "general.architecture", "general.name", "qwen3.block_count", "qwen3.embedding_length",
            "qwen3.attention.head_count", "qwen3.attention.head_count_kv", "qwen3.feed_forward_length",
            "qwen3.context_length", "qwen3.vocab_size", "qwen3.attention.layer_norm_rms_epsilon",
            "qwen3.rope.freq_base", "qwen3.attention.key_length", "qwen3.attention.value_length",
            "general.file_type", "tokenizer.ggml.model", "tokenizer.ggml.tokens", "tokenizer.ggml.token_type",
            "tokenizer.ggml.merges", "tokenizer.ggml.eos_token_id", "tokenizer.ggml.padding_token_id",
            "tokenizer.ggml.add_bos_token"};
        // Compared as a list, so a key that is added, dropped or moved fails here even if its
        // value is right.
        EXPECT_EQ(e2e::keys(g), want_keys);
        // The name equals the last part of the model folder's path.
        EXPECT_EQ(std::get<std::string>(g.find("general.name")->value), "tiny-qwen3");
        EXPECT_EQ(std::get<uint32_t>(g.find("general.file_type")->value), c.file_type);
        EXPECT_EQ(std::get<uint32_t>(g.find("qwen3.vocab_size")->value), 512u);
        EXPECT_EQ(std::get<float>(g.find("qwen3.rope.freq_base")->value), 1000000.0f);
        EXPECT_EQ(std::get<uint32_t>(g.find("qwen3.attention.key_length")->value), 16u);
        // The token list must be as long as the vocabulary, which is also the row count of the
        // embedding, 512.
        EXPECT_EQ(std::get<std::vector<std::string>>(g.find("tokenizer.ggml.tokens")->value).size(), 512u);
        e2e::check_tensors(g, example_tensors(c.matrix_type));
    }
}

// The first run names no type, so equality with the second also fixes f16 as the default.
TEST(Example, KQuantNamesGiveTheF16FileAndRunsAreDeterministic) {
    TempDir dir;
    ASSERT_EQ(ktest::run_kelvamoor({e2e::example_model(), dir / "a.gguf"}).exit_code, 0);
    ASSERT_EQ(ktest::run_kelvamoor({e2e::example_model(), dir / "b.gguf", "f16"}).exit_code, 0);
    const std::string f16 = ktest::read_file(dir / "a.gguf");
    EXPECT_EQ(ktest::read_file(dir / "b.gguf"), f16);
    for (const auto& k : kKquants) {
        // The same output path is used for each name, so every run after the first also replaces
        // an existing file.
        auto r = ktest::run_kelvamoor({e2e::example_model(), dir / "k.gguf", k});
        ASSERT_EQ(r.exit_code, 0) << k << r.err;
        // The message keeps the requested name although the content is that of f16.
        EXPECT_NE(r.out.find("тензоров → " + k + "...\n"), std::string::npos);
        EXPECT_EQ(ktest::read_file(dir / "k.gguf"), f16) << k;
    }
}

// With -v the per-tensor lines take the place of the progress counter: standard output has no
// carriage return, and only the newline that would end the counter remains, hence the empty line
// after the heading. Shapes are shown outermost first, as in the source and not as stored in the
// output.
TEST(Example, VerboseReportsEveryTensorOnStandardError) {
    TempDir dir;
    auto r = ktest::run_kelvamoor({"-v", e2e::example_model(), dir / "v.gguf", "q8_0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("\r"), std::string::npos);
    EXPECT_NE(r.out.find("→ q8_0...\n\n[kelvamoor] Записано: 24 тензоров\n"), std::string::npos);
    EXPECT_NE(r.err.find("model.embed_tokens.weight → token_embd.weight  [512, 64] → Q8_0\n"), std::string::npos);
    EXPECT_NE(r.err.find("model.norm.weight → output_norm.weight  [64] → F32\n"), std::string::npos);
    // The same file as without -v.
    ASSERT_EQ(ktest::run_kelvamoor({e2e::example_model(), dir / "q.gguf", "q8_0"}).exit_code, 0);
    EXPECT_EQ(ktest::read_file(dir / "v.gguf"), ktest::read_file(dir / "q.gguf"));
}

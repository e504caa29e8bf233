// The nine k-quant names with KELVAMOOR_KQUANTS: whole runs on a model whose
// rows are 256 values long (the super-block types), 96 (the 32-value
// fallbacks) and neither, checked tensor by tensor against the recipes,
// the library's encoders and the decoder; and without the switch, the f16
// file as before.
#include <cmath>

#include "e2e/e2e_util.h"
#include "quantize/kquant_format.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

using G = GgmlType;

constexpr int kLayers = 4;  // layers 0 and 3 are the outer quarters

// What one name stores, role by role, in the fixture below.
struct Recipe {
    std::string name;
    uint32_t file_type;
    G base;           // embedding, attn_q, attn_k, ffn_gate, ffn_up
    G attn_v_outer;   // layers 0 and 3
    G attn_v_inner;   // layers 1 and 2
    G attn_output;
    G ffn_down_outer;  // 96-value rows: a 32-value block type
    G ffn_down_inner;
};

const std::vector<Recipe> kRecipes = {
    {"q2_k", 10, G::Q2_K, G::Q4_K, G::Q4_K, G::Q2_K, G::Q5_0, G::Q5_0},
    {"q3_k_s", 11, G::Q3_K, G::Q3_K, G::Q3_K, G::Q3_K, G::Q4_0, G::Q4_0},
    {"q3_k_m", 12, G::Q3_K, G::Q4_K, G::Q4_K, G::Q4_K, G::Q5_0, G::Q5_0},
    {"q3_k_l", 13, G::Q3_K, G::Q5_K, G::Q5_K, G::Q5_K, G::Q5_1, G::Q5_1},
    {"q4_k_s", 14, G::Q4_K, G::Q4_K, G::Q4_K, G::Q4_K, G::Q5_0, G::Q5_0},
    {"q4_k_m", 15, G::Q4_K, G::Q6_K, G::Q4_K, G::Q4_K, G::Q8_0, G::Q5_0},
    {"q5_k_s", 16, G::Q5_K, G::Q5_K, G::Q5_K, G::Q5_K, G::Q5_1, G::Q5_1},
    {"q5_k_m", 17, G::Q5_K, G::Q6_K, G::Q5_K, G::Q5_K, G::Q8_0, G::Q5_1},
    {"q6_k", 18, G::Q6_K, G::Q6_K, G::Q6_K, G::Q6_K, G::Q8_0, G::Q8_0},
};

// Weights with a bell shape and a few large values, as trained weights have.
std::vector<uint8_t> weights(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        float acc = 0.0f;
        for (int k = 0; k < 3; ++k) {
            x = x * 1664525u + 1013904223u;
            acc += static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
        }
        v[i] = acc * (i % 211 == 0 ? 0.2f : 0.02f);
    }
    return ktest::f32_bytes(v);
}

std::vector<uint8_t> as_bf16(const std::vector<uint8_t>& f32) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < f32.size(); i += 4) {
        out.push_back(f32[i + 2]);
        out.push_back(f32[i + 3]);
    }
    return out;
}

// A Qwen3-shaped model: 256-wide rows everywhere but the feed-forward
// output (96), a head of its own, and a small matrix of 7-value rows.
std::string make_model(const std::string& dir, std::vector<e2e::ExpectedTensor>& layout,
                       std::vector<std::string>& roles) {
    const std::string m = dir + "/kq-model";
    ktest::make_dirs(m);
    ktest::write_file(m + "/config.json", e2e::qwen3_config(kLayers, 256, 4));
    const std::string shard = m + "/model.safetensors";
    std::vector<ktest::StTensor> st;
    uint32_t seed = 1;
    auto add = [&](const std::string& source, const std::string& gguf, std::vector<uint64_t> shape,
                   const std::string& role, bool bf16 = false) {
        uint64_t n = 1;
        for (uint64_t d : shape) n *= d;
        auto bytes = weights(n, seed++);
        st.push_back({source, bf16 ? "BF16" : "F32", shape, bf16 ? as_bf16(bytes) : bytes});
        layout.push_back({shard, source, gguf, shape, G::F32});
        roles.push_back(role);
    };
    add("model.embed_tokens.weight", "token_embd.weight", {64, 256}, "base", true);
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        const std::string b = "blk." + std::to_string(i) + ".";
        const bool outer = i == 0 || i == kLayers - 1;
        add(p + "input_layernorm.weight", b + "attn_norm.weight", {256}, "f32");
        add(p + "self_attn.q_proj.weight", b + "attn_q.weight", {256, 256}, "base");
        add(p + "self_attn.k_proj.weight", b + "attn_k.weight", {128, 256}, "base", true);
        add(p + "self_attn.v_proj.weight", b + "attn_v.weight", {128, 256}, outer ? "v outer" : "v inner");
        add(p + "self_attn.o_proj.weight", b + "attn_output.weight", {256, 256}, "output");
        add(p + "self_attn.q_norm.weight", b + "attn_q_norm.weight", {64}, "f32");
        add(p + "self_attn.k_norm.weight", b + "attn_k_norm.weight", {64}, "f32");
        add(p + "post_attention_layernorm.weight", b + "ffn_norm.weight", {256}, "f32");
        add(p + "mlp.gate_proj.weight", b + "ffn_gate.weight", {96, 256}, "base");
        add(p + "mlp.up_proj.weight", b + "ffn_up.weight", {96, 256}, "base");
        add(p + "mlp.down_proj.weight", b + "ffn_down.weight", {256, 96}, outer ? "down outer" : "down inner");
    }
    add("model.norm.weight", "output_norm.weight", {256}, "f32");
    add("lm_head.weight", "output.weight", {64, 256}, "head");
    add("extra.rows7", "extra.rows7", {3, 7}, "f16");
    ktest::write_safetensors(shard, st);
    return m;
}

G type_for(const Recipe& r, const std::string& role) {
    if (role == "base") return r.base;
    if (role == "v outer") return r.attn_v_outer;
    if (role == "v inner") return r.attn_v_inner;
    if (role == "output") return r.attn_output;
    if (role == "down outer") return r.ffn_down_outer;
    if (role == "down inner") return r.ffn_down_inner;
    if (role == "head") return G::Q6_K;
    return role == "f32" ? G::F32 : G::F16;
}

// Loose bounds on the relative RMS error of one tensor: a broken encoder
// or layout goes far past them.
double error_bound(G t) {
    switch (t) {
        case G::Q2_K: return 0.45;
        case G::Q3_K: return 0.25;
        case G::Q4_K: return 0.12;
        case G::Q5_K: return 0.06;
        default: return 0.03;
    }
}

}  // namespace

// Each name gives its recipe's types and file-type code; every tensor holds
// the bytes of the library's encoders (so the chunked, threaded stream
// changes nothing), and the super-block tensors decode close to their
// source.
TEST(KQuants, EveryNameFollowsItsRecipe) {
    TempDir dir;
    std::vector<e2e::ExpectedTensor> layout;
    std::vector<std::string> roles;
    const std::string model = make_model(dir.path(), layout, roles);
    const char* spellings[] = {"1", "true", "YES", "On"};
    for (size_t k = 0; k < kRecipes.size(); ++k) {
        const Recipe& r = kRecipes[k];
        SCOPED_TRACE(r.name);
        const std::string out = dir / (r.name + ".gguf");
        auto run = ktest::run_kelvamoor({model, out, r.name},
                                        {std::string("KELVAMOOR_KQUANTS=") + spellings[k % std::size(spellings)]});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        auto g = ktest::read_gguf(out);
        EXPECT_EQ(std::get<uint32_t>(g.find("general.file_type")->value), r.file_type);
        std::vector<e2e::ExpectedTensor> want = layout;
        for (size_t i = 0; i < want.size(); ++i) want[i].type = type_for(r, roles[i]);
        e2e::check_tensors(g, want);

        for (size_t i = 0; i < want.size(); ++i) {
            if (!is_superblock_type(want[i].type)) continue;
            SCOPED_TRACE(want[i].gguf_name);
            auto shard = SafetensorsReader::open(want[i].shard);
            ASSERT_TRUE(shard.has_value());
            const auto* e = shard->find(want[i].source_name);
            ASSERT_NE(e, nullptr);
            const auto x = ktest::decode_tensor_data(e->dtype, ktest::tensor_bytes(*shard, *e));
            ASSERT_TRUE(x.has_value());
            const size_t blocks = x->size() / kSuperBlockValues;
            const auto bytes = g.tensor_span(i, blocks * ggml_block_bytes(want[i].type));
            double err = 0, sum = 0;
            float y[kSuperBlockValues];
            for (size_t b = 0; b < blocks; ++b) {
                decode_superblock(want[i].type, bytes.data() + b * ggml_block_bytes(want[i].type), y);
                for (size_t v = 0; v < kSuperBlockValues; ++v) {
                    const double d = static_cast<double>(y[v]) - (*x)[b * kSuperBlockValues + v];
                    err += d * d;
                    sum += static_cast<double>((*x)[b * kSuperBlockValues + v]) * (*x)[b * kSuperBlockValues + v];
                }
            }
            EXPECT_LT(std::sqrt(err / sum), error_bound(want[i].type));
        }
    }
}

// The verbose lines name each tensor's stored type.
TEST(KQuants, VerboseLinesNameTheStoredTypes) {
    TempDir dir;
    std::vector<e2e::ExpectedTensor> layout;
    std::vector<std::string> roles;
    const std::string model = make_model(dir.path(), layout, roles);
    auto r = ktest::run_kelvamoor({"-v", model, dir / "v.gguf", "q4_k_m"}, {"KELVAMOOR_KQUANTS=1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* line : {"model.layers.0.self_attn.v_proj.weight → blk.0.attn_v.weight  [128, 256] → Q6_K\n",
                             "model.layers.1.self_attn.v_proj.weight → blk.1.attn_v.weight  [128, 256] → Q4_K\n",
                             "model.layers.3.mlp.down_proj.weight → blk.3.ffn_down.weight  [256, 96] → Q8_0\n",
                             "lm_head.weight → output.weight  [64, 256] → Q6_K\n",
                             "model.norm.weight → output_norm.weight  [256] → F32\n"}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
    }
}

// Without the switch (or with it off) the k-quant names write the f16
// file, byte for byte.
TEST(KQuants, WithoutTheSwitchTheF16File) {
    TempDir dir;
    std::vector<e2e::ExpectedTensor> layout;
    std::vector<std::string> roles;
    const std::string model = make_model(dir.path(), layout, roles);
    ASSERT_EQ(ktest::run_kelvamoor({model, dir / "f16.gguf", "f16"}, {"KELVAMOOR_KQUANTS=1"}).exit_code, 0);
    const std::string f16 = ktest::read_file(dir / "f16.gguf");
    for (const char* setting : {"KELVAMOOR_KQUANTS", "KELVAMOOR_KQUANTS=0", "KELVAMOOR_KQUANTS=off",
                                "KELVAMOOR_KQUANTS="}) {
        for (const char* name : {"q2_k", "q4_k_m", "q6_k"}) {
            auto r = ktest::run_kelvamoor({model, dir / "k.gguf", name}, {setting});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(ktest::read_file(dir / "k.gguf"), f16) << setting << " " << name;
        }
    }
}

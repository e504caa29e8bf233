/*
 * Builds small two-layer checkpoints in memory whose projection weights are 8-bit floats with
 * separate scales, and works out the plain float values they stand for. One kind keeps a scale per
 * 128 by 128 block and spreads weights and scales over two shards; the other keeps a scale per
 * row, or one for the tensor, in a single shard. Contents come from a generator seeded by name, so
 * building a kind again in the same process gives the same tensors. The BF16 twin relies on this:
 * it rebuilds the checkpoint, computes the reference values while the scales are still there, then
 * drops the scales and the quantization config.
 */
#include "support/float8_checkpoints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "support/encode.h"

namespace ktest {

namespace {

// These must agree with the sizes written out as literals in config(). kFfn is deliberately not a
// multiple of 128: 320 gives two full blocks and one of 64.
constexpr uint64_t kHidden = 256, kFfn = 320, kHeadDim = 64, kVocab = 32, kLayers = 2;

// Advances the caller's state in place, wrapping modulo 2^32, and returns the upper 24 bits, so
// results lie below 16777216.
uint32_t next(uint32_t& x) {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
}

// std::hash differs between standard libraries, so the values are repeatable within a build but
// must not be hard-coded in expectations.
uint32_t seed_of(const std::string& name) { return static_cast<uint32_t>(std::hash<std::string>{}(name)); }

// 8-bit patterns of every exponent and both signs, never a NaN.
std::vector<uint8_t> float8_values(uint64_t n, const std::string& name, bool e5m2) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed_of(name);
    for (auto& b : out) {
        // Redraws until the pattern is finite. E5M2 reserves the whole top exponent for infinities
        // and NaN, while E4M3 gives up only 0x7F and 0xFF, so its top exponent still occurs.
        do {
            b = static_cast<uint8_t>(next(x));
        } while (e5m2 ? (b & 0x7C) == 0x7C : (b & 0x7F) == 0x7F);
    }
    return out;
}

std::vector<float> scale_values(uint64_t n, const std::string& name) {
    std::vector<float> v(n);
    uint32_t x = seed_of(name);
    // Draws of 32 and 2 give 1.5 * 2^-10. The fraction needs six bits and BF16 stores seven, so a
    // scale is the same number in BF16 and F32.
    for (auto& f : v) f = std::ldexp(1.0f + static_cast<float>(next(x) % 64) / 64.0f, -8 - static_cast<int>(next(x) % 6));
    return v;
}

std::vector<uint8_t> bf16_bytes(const std::vector<float>& v) {
    std::vector<uint8_t> out;
    for (float f : v) {
        const uint16_t h = f32_to_bf16(f);
        // Low byte first, the order bf16_value reads back.
        out.push_back(static_cast<uint8_t>(h));
        out.push_back(static_cast<uint8_t>(h >> 8));
    }
    return out;
}

std::vector<float> plain_values(uint64_t n, const std::string& name) {
    std::vector<float> v(n);
    uint32_t x = seed_of(name);
    // A 24-bit draw converts to float exactly; the result is spread over about -0.1 to 0.1.
    for (auto& f : v) f = (static_cast<float>(next(x)) / 16777216.0f - 0.5f) * 0.2f;
    return v;
}

float e4m3(uint8_t b) {
    // Exponent bias 7; exponent 0 means a subnormal, m * 2^-9. For example 0x41 has e = 8 and m =
    // 1, so 1.125 * 2 = 2.25. NaN patterns aren't recognised and would decode as numbers, which
    // float8_values prevents by not producing them.
    const int e = (b >> 3) & 15, m = b & 7;
    const double mag = e == 0 ? std::ldexp(m, -9) : std::ldexp(1.0 + m / 8.0, e - 7);
    return static_cast<float>(b & 0x80 ? -mag : mag);
}

float e5m2(uint8_t b) {
    // Bias 15 with two fraction bits: the same 0x41 is e = 16, m = 1, so 1.25 * 2 = 2.5. Infinity
    // and NaN patterns get no special treatment here either.
    const int e = (b >> 2) & 31, m = b & 3;
    const double mag = e == 0 ? std::ldexp(m, -16) : std::ldexp(1.0 + m / 4.0, e - 15);
    return static_cast<float>(b & 0x80 ? -mag : mag);
}

float bf16_value(const uint8_t* p) {
    // BF16 is the upper half of an F32, so shifting by 16 restores the value without rounding.
    const uint32_t bits = static_cast<uint32_t>(p[0] | (p[1] << 8)) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::vector<float> decoded(const StTensor& t) {
    std::vector<float> v;
    if (t.dtype == "F8_E4M3" || t.dtype == "F8_E5M2") {
        for (uint8_t b : t.data) v.push_back(t.dtype == "F8_E4M3" ? e4m3(b) : e5m2(b));
    } else if (t.dtype == "BF16") {
        for (size_t i = 0; i < t.data.size(); i += 2) v.push_back(bf16_value(&t.data[i]));
    } else {
        // Any other dtype is taken to be F32 in the host's byte order.
        v.resize(t.data.size() / 4);
        std::memcpy(v.data(), t.data.data(), t.data.size());
    }
    return v;
}

struct Layer {
    std::string stem;  // "model.layers.0.self_attn.q_proj"
    uint64_t rows, cols;
};

std::vector<Layer> projections(uint64_t layer) {
    const std::string l = "model.layers." + std::to_string(layer) + ".";
    return {{l + "self_attn.q_proj", 4 * kHeadDim, kHidden}, {l + "self_attn.k_proj", 2 * kHeadDim, kHidden},
            {l + "self_attn.v_proj", 2 * kHeadDim, kHidden}, {l + "self_attn.o_proj", kHidden, 4 * kHeadDim},
            {l + "mlp.gate_proj", kFfn, kHidden},            {l + "mlp.up_proj", kFfn, kHidden},
            {l + "mlp.down_proj", kHidden, kFfn}};
}

StTensor bf16_tensor(const std::string& name, std::vector<uint64_t> shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    return {name, "BF16", std::move(shape), bf16_bytes(plain_values(n, name))};
}

std::vector<StTensor> plain_layer(uint64_t layer) {
    const std::string l = "model.layers." + std::to_string(layer) + ".";
    return {bf16_tensor(l + "input_layernorm.weight", {kHidden}), bf16_tensor(l + "post_attention_layernorm.weight", {kHidden}),
            bf16_tensor(l + "self_attn.q_norm.weight", {kHeadDim}), bf16_tensor(l + "self_attn.k_norm.weight", {kHeadDim})};
}

std::string config(const std::string& quantization) {
    // tie_word_embeddings is true, so neither checkpoint carries an lm_head tensor. The
    // quantization config has to stay the last key, because float8_twin_in_bf16 cuts the text off
    // where it starts.
    return R"({"architectures":["Qwen3ForCausalLM"],"attention_bias":false,"bos_token_id":151643,)"
           R"("eos_token_id":151645,"head_dim":64,"hidden_act":"silu","hidden_size":256,"intermediate_size":320,)"
           R"("max_position_embeddings":40960,"model_type":"qwen3","num_attention_heads":4,"num_hidden_layers":2,)"
           R"("num_key_value_heads":2,"rms_norm_eps":1e-06,"rope_theta":1000000,"tie_word_embeddings":true,)"
           R"("torch_dtype":"bfloat16","vocab_size":32)" +
           (quantization.empty() ? std::string() : R"(,"quantization_config":)" + quantization) + "}";
}

Checkpoint blocks() {
    // Shard 0: the embedding, layer 0's weights and layer 1's scales (the
    // scales first, as releases order F32 before 8-bit tensors); shard 1:
    // layer 1's weights, layer 0's scales, the final norm.
    std::vector<StTensor> s0 = {bf16_tensor("model.embed_tokens.weight", {kVocab, kHidden})}, s1;
    for (uint64_t layer = 0; layer < kLayers; ++layer) {
        // Crossing the shards puts each projection's scale in a different file from its weight, so
        // a reader has to look beyond the current shard.
        auto& weights = layer == 0 ? s0 : s1;
        auto& scales = layer == 0 ? s1 : s0;
        for (const StTensor& t : plain_layer(layer)) weights.push_back(t);
        for (const Layer& p : projections(layer)) {
            // Rounds up so that a partial block gets its own scale: 320 rows give (320 + 127) /
            // 128 = 3.
            const std::vector<uint64_t> grid = {(p.rows + 127) / 128, (p.cols + 127) / 128};
            const auto s = scale_values(grid[0] * grid[1], p.stem);
            // One projection stores its block scales as BF16, so both scale dtypes occur.
            const bool bf16 = p.stem.ends_with("v_proj") && layer == 1;
            // Inserting at a fixed place keeps scales ahead of the weights: at the front of shard
            // 1, after the embedding in shard 0. The scales therefore end up in reverse projection
            // order.
            scales.insert(scales.begin() + (layer == 0 ? 0 : 1),
                          {p.stem + ".weight_scale_inv", bf16 ? "BF16" : "F32", grid, bf16 ? bf16_bytes(s) : f32_bytes(s)});
            weights.push_back({p.stem + ".weight", "F8_E4M3", {p.rows, p.cols}, float8_values(p.rows * p.cols, p.stem, false)});
        }
    }
    s1.push_back(bf16_tensor("model.norm.weight", {kHidden}));
    return {config(R"({"activation_scheme":"dynamic","fmt":"e4m3","quant_method":"fp8","weight_block_size":[128,128]})"),
            {s0, s1}};
}

Checkpoint rows() {
    std::vector<StTensor> t = {bf16_tensor("model.embed_tokens.weight", {kVocab, kHidden})};
    for (uint64_t layer = 0; layer < kLayers; ++layer) {
        for (const StTensor& x : plain_layer(layer)) t.push_back(x);
        for (const Layer& p : projections(layer)) {
            // Mixes both 8-bit formats in one checkpoint; the tensor's dtype, not the config,
            // tells them apart.
            const bool e5m2 = p.stem.ends_with("up_proj");
            const bool whole = p.stem.ends_with("o_proj");
            t.push_back({p.stem + ".weight", e5m2 ? "F8_E5M2" : "F8_E4M3", {p.rows, p.cols},
                         float8_values(p.rows * p.cols, p.stem, e5m2)});
            if (whole) {
                // A single scale for the whole tensor, with shape {1} instead of {rows, 1}.
                t.push_back({p.stem + ".weight_scale", "F32", {1}, f32_bytes(scale_values(1, p.stem))});
            } else {
                t.push_back({p.stem + ".weight_scale", "BF16", {p.rows, 1}, bf16_bytes(scale_values(p.rows, p.stem))});
            }
            if (p.stem.ends_with("proj") && layer == 0) {
                // Activation scales don't enter the reference weights; is_scale filters them out.
                t.push_back({p.stem + ".input_scale", "F32", {1}, f32_bytes({0.05f})});
            }
        }
    }
    t.push_back(bf16_tensor("model.norm.weight", {kHidden}));
    return {config(R"({"config_groups":{"group_0":{"input_activations":{"dynamic":false,"num_bits":8,)"
                   R"("strategy":"tensor","symmetric":true,"type":"float"},"targets":["Linear"],"weights":{)"
                   R"("dynamic":false,"num_bits":8,"strategy":"channel","symmetric":true,"type":"float"}}},)"
                   R"("format":"float-quantized","ignore":["lm_head"],"quant_method":"compressed-tensors",)"
                   R"("quantization_status":"compressed"})"),
            {t}};
}

// Searches every shard. The pointer refers into `c`, so it lasts only while that checkpoint lives
// and its shards stay unchanged.
const StTensor* find(const Checkpoint& c, const std::string& name) {
    for (const auto& shard : c.shards) {
        for (const StTensor& t : shard) {
            if (t.name == name) return &t;
        }
    }
    return nullptr;
}

bool is_scale(const std::string& name) {
    return name.ends_with("_scale_inv") || name.ends_with(".weight_scale") || name.ends_with(".input_scale");
}

}  // namespace

Checkpoint float8_checkpoint(const std::string& kind) {
    if (kind == "blocks") return blocks();
    if (kind == "rows") return rows();
    // Marks the test as failed without stopping it; the caller goes on with an empty checkpoint.
    ADD_FAILURE() << "no 8-bit checkpoint " << kind;
    return {};
}

Checkpoint float8_twin_in_bf16(const std::string& kind) {
    Checkpoint c = float8_checkpoint(kind);
    // Must come before the loop, which removes the scales these values are computed from.
    const auto values = float8_reference_values(c);
    for (auto& shard : c.shards) {
        std::vector<StTensor> kept;
        for (StTensor& t : shard) {
            if (is_scale(t.name)) continue;
            // An E4M3 value times a scale can need 11 significant bits and BF16 holds 8, so the
            // twin may differ slightly from the reference values.
            if (t.dtype.starts_with("F8_")) t = {t.name, "BF16", t.shape, bf16_bytes(values.at(t.name))};
            kept.push_back(std::move(t));
        }
        shard = std::move(kept);
    }
    // Cuts from the comma before the key to the end, then closes the outer object again.
    const auto q = c.config.find(R"(,"quantization_config":)");
    c.config = c.config.substr(0, q) + "}";
    return c;
}

std::map<std::string, std::vector<float>> float8_reference_values(const Checkpoint& checkpoint) {
    std::map<std::string, std::vector<float>> out;
    for (const auto& shard : checkpoint.shards) {
        for (const StTensor& t : shard) {
            if (is_scale(t.name)) continue;
            std::vector<float> v = decoded(t);
            if (t.dtype.starts_with("F8_")) {
                // Strips ".weight", seven characters, to get the stem the scale names are built
                // on.
                const std::string stem = t.name.substr(0, t.name.size() - 7);
                const uint64_t rows = t.shape[0], cols = t.shape[1];
                const StTensor* block = find(checkpoint, stem + ".weight_scale_inv");
                const StTensor* plain = find(checkpoint, stem + ".weight_scale");
                // Every 8-bit weight needs one of the two scales; the block form wins if both
                // exist.
                const std::vector<float> s = decoded(block ? *block : *plain);
                for (uint64_t r = 0; r < rows; ++r) {
                    for (uint64_t c = 0; c < cols; ++c) {
                        // Blocks are numbered row by row. For a 256 by 320 weight the grid is 3
                        // wide, so r = 200, c = 300 uses 1 * 3 + 2 = 5, the last of six scales.
                        // Despite the "_inv" in its name, the block scale is multiplied, not
                        // divided by.
                        const float f = block ? s[r / 128 * ((cols + 127) / 128) + c / 128] : s.size() == 1 ? s[0] : s[r];
                        v[r * cols + c] *= f;
                    }
                }
            }
            // Tensors that aren't 8-bit are kept too, decoded but unscaled.
            out[t.name] = std::move(v);
        }
    }
    return out;
}

}  // namespace ktest

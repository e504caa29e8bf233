// Pieces the benchmark programs share: deterministic models in the Hugging
// Face layout (dense BF16, a mixture of experts, 8-bit floats with block
// scales), and a child run measured for time and memory.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace benchutil {

struct Tensor {
    std::string name;
    std::vector<uint64_t> shape;
    std::string dtype = "BF16";  // BF16, F8_E4M3 or F32
};

inline uint64_t element_size(const Tensor& t) { return t.dtype == "F8_E4M3" ? 1 : t.dtype == "F32" ? 4 : 2; }

// An empty shape gives 1, a scalar's count, and a zero dimension gives 0.
inline uint64_t elements(const Tensor& t) {
    uint64_t n = 1;
    for (auto d : t.shape) n *= d;
    return n;
}

// BF16 weights of plausible magnitude from a fast deterministic generator.
inline void fill_bf16(std::vector<uint16_t>& buf, uint64_t& state) {
    // The state must not be zero, since these shifts and xors would keep it zero and every value
    // would come out the same.
    for (auto& v : buf) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        uint32_t r = static_cast<uint32_t>(state);
        uint32_t exp = 117 + (r >> 29);  // 2^-10 .. 2^-3
        // Sign, exponent and fraction come from separate bits of r. With the exponent field held
        // to 117..124, no zero, subnormal, infinity or NaN can appear; r = 0 gives 0x3A80, which
        // is 2^-10.
        v = static_cast<uint16_t>(((r & 1) << 15) | (exp << 7) | ((r >> 8) & 0x7F));
    }
}

// E4M3 weights of plausible spread (exponents 1 to 14, never the NaN
// pattern), to be scaled by their block scales.
inline void fill_e4m3(std::vector<uint8_t>& buf, uint64_t& state) {
    for (auto& v : buf) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const uint32_t r = static_cast<uint32_t>(state);
        v = static_cast<uint8_t>(((r & 1) << 7) | ((1 + (r >> 4) % 14) << 3) | ((r >> 8) & 7));
    }
}

// Block scales of an 8-bit weight: powers of two from 2^-12 to 2^-9.
inline void fill_scales(std::vector<float>& buf, uint64_t& state) {
    for (auto& v : buf) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        v = std::ldexp(1.0f, -12 + static_cast<int>(state % 4));
    }
}

template <class T, class Fill>
void write_values(std::ofstream& f, uint64_t count, uint64_t& state, Fill fill) {
    std::vector<T> buf;
    while (count) {
        const uint64_t k = std::min<uint64_t>(count, 1 << 22);
        buf.resize(k);
        fill(buf, state);
        f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k * sizeof(T)));
        count -= k;
    }
}

inline void write_shard(const std::string& path, const std::vector<Tensor>& tensors, uint64_t& state) {
    std::string header = "{";
    uint64_t off = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const auto& t = tensors[i];
        uint64_t bytes = elements(t) * element_size(t);
        std::ostringstream s;
        s << (i ? "," : "") << "\"" << t.name << "\":{\"dtype\":\"" << t.dtype << "\",\"shape\":[";
        for (size_t k = 0; k < t.shape.size(); ++k) s << (k ? "," : "") << t.shape[k];
        s << "],\"data_offsets\":[" << off << "," << off + bytes << "]}";
        header += s.str();
        off += bytes;
    }
    header += "}";
    while (header.size() % 8) header += ' ';
    std::ofstream f(path, std::ios::binary);
    uint64_t n = header.size();
    f.write(reinterpret_cast<const char*>(&n), 8);
    f.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const auto& t : tensors) {
        if (t.dtype == "F8_E4M3") {
            write_values<uint8_t>(f, elements(t), state, fill_e4m3);
        } else if (t.dtype == "F32") {
            write_values<float>(f, elements(t), state, fill_scales);
        } else {
            write_values<uint16_t>(f, elements(t), state, fill_bf16);
        }
    }
}

// The tensors of one Qwen3-like decoder layer.
inline std::vector<Tensor> layer_tensors(uint64_t layer, uint64_t hidden, uint64_t kv, uint64_t ffn) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    return {
        {p + "input_layernorm.weight", {hidden}},
        {p + "self_attn.q_proj.weight", {hidden, hidden}},
        {p + "self_attn.k_proj.weight", {kv, hidden}},
        {p + "self_attn.v_proj.weight", {kv, hidden}},
        {p + "self_attn.o_proj.weight", {hidden, hidden}},
        {p + "self_attn.q_norm.weight", {128}},
        {p + "self_attn.k_norm.weight", {128}},
        {p + "post_attention_layernorm.weight", {hidden}},
        {p + "mlp.gate_proj.weight", {ffn, hidden}},
        {p + "mlp.up_proj.weight", {ffn, hidden}},
        {p + "mlp.down_proj.weight", {hidden, ffn}},
    };
}

// The tensors of one Qwen3-MoE-like decoder layer: attention as above, a
// router and `experts` experts of `ffn` values each.
inline std::vector<Tensor> moe_layer_tensors(uint64_t layer, uint64_t hidden, uint64_t kv, uint64_t ffn,
                                             uint64_t experts) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    std::vector<Tensor> out;
    for (Tensor& t : layer_tensors(layer, hidden, kv, ffn)) {
        if (t.name.find(".mlp.") == std::string::npos) out.push_back(std::move(t));
    }
    out.push_back({p + "mlp.gate.weight", {experts, hidden}});
    for (uint64_t e = 0; e < experts; ++e) {
        const std::string x = p + "mlp.experts." + std::to_string(e) + ".";
        out.push_back({x + "gate_proj.weight", {ffn, hidden}});
        out.push_back({x + "up_proj.weight", {ffn, hidden}});
        out.push_back({x + "down_proj.weight", {hidden, ffn}});
    }
    return out;
}

// The same tensors with every projection matrix in 8-bit floats beside its
// block scales (128 by 128, F32), as 8-bit checkpoints store them.
inline std::vector<Tensor> in_float8(std::vector<Tensor> tensors) {
    std::vector<Tensor> out;
    for (Tensor& t : tensors) {
        const bool matrix = t.shape.size() == 2 && t.name.ends_with("_proj.weight");
        if (!matrix) {
            out.push_back(std::move(t));
            continue;
        }
        const std::string stem = t.name.substr(0, t.name.size() - 7);
        const std::vector<uint64_t> blocks = {(t.shape[0] + 127) / 128, (t.shape[1] + 127) / 128};
        t.dtype = "F8_E4M3";
        out.push_back(std::move(t));
        out.push_back({stem + ".weight_scale_inv", blocks, "F32"});
    }
    return out;
}

// The kinds of model the benchmarks make.
enum class ModelKind { Dense, Moe, Float8 };

// Makes a deterministic model in the Hugging Face layout of about `gb` GB
// of parameters (two bytes each) in shards of about `shard_bytes`, with an
// index; returns the weight bytes. Dense: BF16, Qwen3-like shapes
// (2048-wide rows, a 151936-row embedding). Moe: the same attention and
// embedding, and 16 experts of 768 values per layer (8 used). Float8: the
// dense model with its projections in E4M3 and 128 by 128 block scales.
inline uint64_t make_model(const std::string& dir, double gb, uint64_t shard_bytes,
                           ModelKind kind = ModelKind::Dense) {
    const uint64_t hidden = 2048, ffn = 6144, kv = 1024, vocab = 151936, experts = 16, expert_ffn = 768;
    std::filesystem::create_directories(dir);
    std::vector<Tensor> all = {{"model.embed_tokens.weight", {vocab, hidden}}};
    uint64_t params = vocab * hidden;
    const uint64_t target = static_cast<uint64_t>(gb * 1e9 / 2);
    int layers = 0;
    while (params < target) {
        auto layer = kind == ModelKind::Moe
                         ? moe_layer_tensors(static_cast<uint64_t>(layers), hidden, kv, expert_ffn, experts)
                         : layer_tensors(static_cast<uint64_t>(layers), hidden, kv, ffn);
        for (auto& t : layer) {
            params += elements(t);
            all.push_back(t);
        }
        ++layers;
    }
    all.push_back({"model.norm.weight", {hidden}});
    if (kind == ModelKind::Float8) all = in_float8(std::move(all));

    std::vector<std::vector<Tensor>> shards(1);
    uint64_t in_shard = 0, total = 0;
    for (auto& t : all) {
        if (in_shard > shard_bytes) {
            shards.emplace_back();
            in_shard = 0;
        }
        shards.back().push_back(t);
        in_shard += elements(t) * element_size(t);
        total += elements(t) * element_size(t);
    }
    std::string index = "{\"metadata\":{},\"weight_map\":{";
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t s = 0; s < shards.size(); ++s) {
        char name[64];
        std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", s + 1, shards.size());
        write_shard(dir + "/" + name, shards[s], state);
        for (const auto& t : shards[s]) index += (index.back() == '{' ? "\"" : ",\"") + t.name + "\":\"" + name + "\"";
    }
    index += "}}";
    std::ofstream(dir + "/model.safetensors.index.json") << index;
    std::ofstream config(dir + "/config.json");
    config << "{\"architectures\":[\"" << (kind == ModelKind::Moe ? "Qwen3MoeForCausalLM" : "Qwen3ForCausalLM")
           << "\"],\"hidden_size\":" << hidden << ",\"intermediate_size\":" << ffn
           << ",\"num_hidden_layers\":" << layers
           << ",\"num_attention_heads\":16,\"num_key_value_heads\":8,\"head_dim\":128,"
              "\"max_position_embeddings\":40960,\"rms_norm_eps\":1e-06,\"rope_theta\":1000000,"
              "\"vocab_size\":151936";
    if (kind == ModelKind::Moe) {
        config << ",\"num_experts\":" << experts << ",\"num_experts_per_tok\":8,\"moe_intermediate_size\":"
               << expert_ffn << ",\"norm_topk_prob\":true";
    }
    if (kind == ModelKind::Float8) {
        config << ",\"quantization_config\":{\"activation_scheme\":\"dynamic\",\"fmt\":\"e4m3\","
                  "\"quant_method\":\"fp8\",\"weight_block_size\":[128,128]}";
    }
    config << "}";
    return total;
}

// The status is the raw wait status: an exit code of 127 reads as 32512.
struct RunStats {
    double seconds;
    long max_rss_kb;
    int status;
    double user = 0, sys = 0;  // processor seconds
};

inline double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a program with its output on /dev/null: wall time, peak memory,
// status and processor time.
inline RunStats run(const std::vector<std::string>& argv) {
    std::fflush(nullptr);  // the child must not repeat what is buffered
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only when execvp fails; _exit leaves without running the parent's exit handlers
        // in the child.
        _exit(127);
    }
    int status = 0;
    struct rusage ru{};
    // wait4 reports the usage of this child alone, so earlier runs do not raise its peak.
    wait4(pid, &status, 0, &ru);
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
    return {since(t0), ru.ru_maxrss, status, secs(ru.ru_utime), secs(ru.ru_stime)};
}

// The run of median time, with the largest peak memory of all.
inline RunStats median(std::vector<RunStats> v) {
    // Sorts its own copy; v must not be empty.
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
    // An even count takes the upper middle: of four runs, the third fastest.
    RunStats m = v[v.size() / 2];
    for (auto& r : v) m.max_rss_kb = std::max(m.max_rss_kb, r.max_rss_kb);
    return m;
}

}  // namespace benchutil

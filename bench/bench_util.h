// Pieces the benchmark programs share: a deterministic BF16 model in the
// Hugging Face layout, and a child run measured for time and memory.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace benchutil {

// Carries no element type: write_shard and make_model count two bytes for each value, as BF16
// needs.
struct Tensor {
    std::string name;
    std::vector<uint64_t> shape;
};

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

// Goes over the tensors twice in the same order, first for the header and then for the data, so
// the offsets promised in the header match the bytes that follow.
inline void write_shard(const std::string& path, const std::vector<Tensor>& tensors, uint64_t& state) {
    std::string header = "{";
    // Offsets count from the end of the header, so they do not depend on its length.
    uint64_t off = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const auto& t = tensors[i];
        uint64_t bytes = elements(t) * 2;
        std::ostringstream s;
        s << (i ? "," : "") << "\"" << t.name << "\":{\"dtype\":\"BF16\",\"shape\":[";
        for (size_t k = 0; k < t.shape.size(); ++k) s << (k ? "," : "") << t.shape[k];
        s << "],\"data_offsets\":[" << off << "," << off + bytes << "]}";
        header += s.str();
        off += bytes;
    }
    // The padding follows the closing brace, where JSON allows spaces. A header of 61 bytes grows
    // to 64, so the data starts at byte 72, a multiple of 8.
    header += "}";
    while (header.size() % 8) header += ' ';
    std::ofstream f(path, std::ios::binary);
    uint64_t n = header.size();
    f.write(reinterpret_cast<const char*>(&n), 8);
    f.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<uint16_t> buf;
    for (const auto& t : tensors) {
        uint64_t left = elements(t);
        while (left) {
            // At most 8 MiB is held at once; the embedding's 311164928 values take 75 rounds. The
            // state carries over, so the piece size does not change the values.
            uint64_t k = std::min<uint64_t>(left, 1 << 22);
            buf.resize(k);
            fill_bf16(buf, state);
            f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k * 2));
            left -= k;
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

// Makes a deterministic BF16 model in the Hugging Face layout (Qwen3-like
// shapes: 2048-wide rows, a 151936-row embedding) of about `gb` GB in
// shards of about `shard_bytes`, with an index; returns the weight bytes.
inline uint64_t make_model(const std::string& dir, double gb, uint64_t shard_bytes) {
    // These must agree with the head counts in config.json below: 16 heads of 128 make 2048, and 8
    // key-value heads of 128 make 1024.
    const uint64_t hidden = 2048, ffn = 6144, kv = 1024, vocab = 151936;
    std::filesystem::create_directories(dir);
    std::vector<Tensor> all = {{"model.embed_tokens.weight", {vocab, hidden}}};
    uint64_t total = vocab * hidden * 2;
    const uint64_t target = static_cast<uint64_t>(gb * 1e9);
    int layers = 0;
    // Adds whole layers of 100672000 bytes until the target is reached. For 2 GB, the embedding's
    // 622329856 bytes leave room for 14 layers; a target below the embedding gives none.
    while (total < target) {
        for (auto& t : layer_tensors(static_cast<uint64_t>(layers), hidden, kv, ffn)) {
            total += elements(t) * 2;
            all.push_back(t);
        }
        ++layers;
    }
    all.push_back({"model.norm.weight", {hidden}});
    total += hidden * 2;

    std::vector<std::vector<Tensor>> shards(1);
    uint64_t in_shard = 0;
    for (auto& t : all) {
        // Tested before a tensor is added, so a shard may pass the limit by part of its last
        // tensor, and no tensor is split.
        if (in_shard > shard_bytes) {
            shards.emplace_back();
            in_shard = 0;
        }
        shards.back().push_back(t);
        in_shard += elements(t) * 2;
    }
    std::string index = "{\"metadata\":{},\"weight_map\":{";
    // One state runs through all shards, so the same arguments give the same bytes.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t s = 0; s < shards.size(); ++s) {
        char name[64];
        std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", s + 1, shards.size());
        write_shard(dir + "/" + name, shards[s], state);
        // The comma is left out only right after the opening brace, so the entries stay joined
        // across shards.
        for (const auto& t : shards[s]) index += (index.back() == '{' ? "\"" : ",\"") + t.name + "\":\"" + name + "\"";
    }
    index += "}}";
    std::ofstream(dir + "/model.safetensors.index.json") << index;
    std::ofstream(dir + "/config.json")
        << "{\"architectures\":[\"Qwen3ForCausalLM\"],\"hidden_size\":" << hidden
        << ",\"intermediate_size\":" << ffn << ",\"num_hidden_layers\":" << layers
        << ",\"num_attention_heads\":16,\"num_key_value_heads\":8,\"head_dim\":128,"
           "\"max_position_embeddings\":40960,\"rms_norm_eps\":1e-06,\"rope_theta\":1000000,"
           "\"vocab_size\":151936}";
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

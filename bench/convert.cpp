// Conversion benchmark. Makes a deterministic BF16 model in the Hugging Face
// layout (Qwen3-like shapes: 2048-wide rows, a 151936-row embedding, shards
// of about 1 GB with an index), then measures in the same run:
//   - `cp` of the weights to the output's file system (the floor),
//   - kelvamoor to each output type (median of several runs),
// and prints source GB/s, the ratio to the cp time and the peak RSS.
//
//   bench_convert [--gb N] [--dir DIR] [--runs N] [--types f16,bf16,q8_0,q4_0] [--keep]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    double gb = 2.0;
    std::string dir = "/tmp/kelvamoor-bench";
    int runs = 3;
    std::vector<std::string> types = {"f16", "bf16", "q8_0", "q4_0"};
    bool keep = false;
};

struct Tensor {
    std::string name;
    std::vector<uint64_t> shape;
};

uint64_t elements(const Tensor& t) {
    uint64_t n = 1;
    for (auto d : t.shape) n *= d;
    return n;
}

// BF16 weights of plausible magnitude from a fast deterministic generator.
void fill_bf16(std::vector<uint16_t>& buf, uint64_t& state) {
    for (auto& v : buf) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        uint32_t r = static_cast<uint32_t>(state);
        uint32_t exp = 117 + (r >> 29);  // 2^-10 .. 2^-3
        v = static_cast<uint16_t>(((r & 1) << 15) | (exp << 7) | ((r >> 8) & 0x7F));
    }
}

void write_shard(const std::string& path, const std::vector<Tensor>& tensors, uint64_t& state) {
    std::string header = "{";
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
            uint64_t k = std::min<uint64_t>(left, 1 << 22);
            buf.resize(k);
            fill_bf16(buf, state);
            f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k * 2));
            left -= k;
        }
    }
}

// Returns the model's weight bytes.
uint64_t make_model(const std::string& dir, double gb) {
    const uint64_t hidden = 2048, ffn = 6144, kv = 1024, vocab = 151936;
    std::filesystem::create_directories(dir);
    std::vector<Tensor> all = {{"model.embed_tokens.weight", {vocab, hidden}}};
    uint64_t total = vocab * hidden * 2;
    const uint64_t target = static_cast<uint64_t>(gb * 1e9);
    int layers = 0;
    while (total < target) {
        std::string p = "model.layers." + std::to_string(layers) + ".";
        std::vector<Tensor> layer = {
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
        for (auto& t : layer) {
            total += elements(t) * 2;
            all.push_back(t);
        }
        ++layers;
    }
    all.push_back({"model.norm.weight", {hidden}});
    total += hidden * 2;

    // Shards of about 1 GB.
    std::vector<std::vector<Tensor>> shards(1);
    uint64_t in_shard = 0;
    for (auto& t : all) {
        if (in_shard > 1'000'000'000ull) {
            shards.emplace_back();
            in_shard = 0;
        }
        shards.back().push_back(t);
        in_shard += elements(t) * 2;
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
    std::ofstream(dir + "/config.json")
        << "{\"architectures\":[\"Qwen3ForCausalLM\"],\"hidden_size\":" << hidden
        << ",\"intermediate_size\":" << ffn << ",\"num_hidden_layers\":" << layers
        << ",\"num_attention_heads\":16,\"num_key_value_heads\":8,\"head_dim\":128,"
           "\"max_position_embeddings\":40960,\"rms_norm_eps\":1e-06,\"rope_theta\":1000000,"
           "\"vocab_size\":151936}";
    return total;
}

struct RunStats {
    double seconds;
    long max_rss_kb;
    int status;
};

RunStats run(const std::vector<std::string>& argv) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru{};
    wait4(pid, &status, 0, &ru);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {s, ru.ru_maxrss, status};
}

RunStats median(std::vector<RunStats> v) {
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
    RunStats m = v[v.size() / 2];
    for (auto& r : v) m.max_rss_kb = std::max(m.max_rss_kb, r.max_rss_kb);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--gb" && i + 1 < argc) o.gb = std::stod(argv[++i]);
        else if (a == "--dir" && i + 1 < argc) o.dir = argv[++i];
        else if (a == "--runs" && i + 1 < argc) o.runs = std::stoi(argv[++i]);
        else if (a == "--keep") o.keep = true;
        else if (a == "--types" && i + 1 < argc) {
            o.types.clear();
            std::stringstream ss(argv[++i]);
            for (std::string t; std::getline(ss, t, ',');) o.types.push_back(t);
        } else {
            std::fprintf(stderr, "usage: %s [--gb N] [--dir DIR] [--runs N] [--types a,b] [--keep]\n", argv[0]);
            return 2;
        }
    }
    const std::string model = o.dir + "/model", out = o.dir + "/out.gguf";
    std::printf("making a %.1f GB BF16 model in %s ...\n", o.gb, model.c_str());
    std::filesystem::remove_all(o.dir);
    uint64_t bytes = make_model(model, o.gb);
    // Settle the page cache: everything written out, the source read once,
    // so every measured run starts from the same warm state.
    ::sync();
    run({"sh", "-c", "cat '" + model + "'/*.safetensors > /dev/null"});
    std::printf("weights: %.3f GB, cores: %ld\n", bytes / 1e9, sysconf(_SC_NPROCESSORS_ONLN));

    std::vector<RunStats> cp;
    for (int r = 0; r < o.runs; ++r) {
        std::filesystem::remove(out);
        ::sync();
        std::vector<std::string> args = {"cp"};
        for (auto& e : std::filesystem::directory_iterator(model))
            if (e.path().extension() == ".safetensors") args.push_back(e.path());
        args.push_back(o.dir + "/");
        cp.push_back(run(args));
        for (auto& e : std::filesystem::directory_iterator(o.dir))
            if (e.path().extension() == ".safetensors") std::filesystem::remove(e.path());
    }
    RunStats floor = median(cp);
    std::printf("\n%-8s %9s %9s %9s %11s\n", "what", "seconds", "GB/s", "x cp", "peak RSS MB");
    std::printf("%-8s %9.2f %9.2f %9.2f %11.1f\n", "cp", floor.seconds, bytes / 1e9 / floor.seconds, 1.0,
                floor.max_rss_kb / 1024.0);
    for (const auto& t : o.types) {
        std::vector<RunStats> v;
        for (int r = 0; r < o.runs; ++r) {
            std::filesystem::remove(out);
            ::sync();
            v.push_back(run({KELVAMOOR_BINARY, model, out, t}));
            if (v.back().status != 0) {
                std::printf("%s: kelvamoor failed (status %d)\n", t.c_str(), v.back().status);
                return 1;
            }
        }
        RunStats m = median(v);
        std::printf("%-8s %9.2f %9.2f %9.2f %11.1f\n", t.c_str(), m.seconds, bytes / 1e9 / m.seconds,
                    m.seconds / floor.seconds, m.max_rss_kb / 1024.0);
    }
    if (!o.keep) std::filesystem::remove_all(o.dir);
    return 0;
}

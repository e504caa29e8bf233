// Conversion benchmark. Makes a deterministic BF16 model in the Hugging Face
// layout (Qwen3-like shapes: 2048-wide rows, a 151936-row embedding, shards
// of about 1 GB with an index), then measures in the same run:
//   - `cp` of the weights to the output's file system (the floor),
//   - kelvamoor to each output type (median of several runs),
// and prints source GB/s, the ratio to the cp time and the peak RSS. A second
// table splits the wall time: each part measured alone on the same bytes —
// reading the shards in the tensor loop's pieces on every core, encoding
// them in memory on every core, writing the output's size as the program
// writes — next to the processor time the conversion spent in user space
// (encoding) and in the kernel (copying pages in and out).
//
//   bench_convert [--gb N] [--dir DIR] [--runs N] [--types f16,bf16,q8_0,q4_0] [--keep]
//                 [--reuse] [--bin PROGRAM]
// --keep leaves the model in DIR; --reuse measures the model already there
// (and keeps it); --bin measures another build of the program.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/cli.h"
#include "quantize/encode.h"
#include "plan/type_selection.h"
#include "quantize/transcode.h"

using kelvamoor::DType;
using kelvamoor::GgmlType;

namespace {

// The tensor loop reads and encodes pieces of 64K values.
constexpr uint64_t kPieceValues = 1 << 16;

struct Options {
    double gb = 2.0;
    std::string dir = "/tmp/kelvamoor-bench";
    int runs = 3;
    std::vector<std::string> types = {"f16", "bf16", "q8_0", "q4_0"};
    bool keep = false;
    bool reuse = false;
    std::string binary = KELVAMOOR_BINARY;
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
    double user = 0, sys = 0;  // processor seconds
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

std::vector<std::string> shard_paths(const std::string& model) {
    std::vector<std::string> v;
    for (auto& e : std::filesystem::directory_iterator(model))
        if (e.path().extension() == ".safetensors") v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

// Every core preads pieces of the shards in turn, as the tensor loop does,
// and does nothing with them. Returns seconds.
double time_reading(const std::vector<std::string>& shards) {
    const uint64_t piece = kPieceValues * 2;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& path : shards) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st{};
        ::fstat(fd, &st);
        const uint64_t n = (static_cast<uint64_t>(st.st_size) + piece - 1) / piece;
        std::atomic<uint64_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned c = 0; c < cores(); ++c)
            pool.emplace_back([&] {
                std::vector<uint8_t> buf(piece);
                for (uint64_t i; (i = next++) < n;)
                    if (::pread(fd, buf.data(), piece, static_cast<off_t>(i * piece)) < 0) return;
            });
        for (auto& t : pool) t.join();
        ::close(fd);
    }
    return since(t0);
}

// Encodes `bytes` of BF16 source on every core, pieces from a 256 MB sample
// of the model held in memory. Returns seconds (best of three).
double time_encoding(const std::string& shard, GgmlType type, uint64_t bytes) {
    const uint64_t sample_values = 128ull << 20;
    std::vector<uint8_t> src(sample_values * 2);
    {
        int fd = ::open(shard.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::pread(fd, src.data(), src.size(), 1 << 20) != static_cast<ssize_t>(src.size())) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        ::close(fd);
    }
    const uint64_t pieces = bytes / 2 / kPieceValues, sample_pieces = sample_values / kPieceValues;
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        std::atomic<uint64_t> next{0};
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (unsigned c = 0; c < cores(); ++c)
            pool.emplace_back([&] {
                std::vector<uint8_t> out(kelvamoor::encoded_size(type, kPieceValues));
                for (uint64_t i; (i = next++) < pieces;)
                    kelvamoor::transcode(DType::BF16, type, src.data() + (i % sample_pieces) * kPieceValues * 2,
                                         kPieceValues, out.data());
            });
        for (auto& t : pool) t.join();
        best = std::min(best, since(t0));
    }
    return best;
}

// Writes `bytes` to a new file as the program does (blocks allocated first,
// then writes of 128 KiB), then removes it.
double time_writing(const std::string& path, uint64_t bytes) {
    const uint64_t chunk = 128 << 10;
    std::vector<uint8_t> buf(chunk, 0x5A);
    ::sync();
    auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(bytes));
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t n = std::min(chunk, bytes - done);
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) break;
        done += n;
    }
    ::close(fd);
    const double s = since(t0);
    std::filesystem::remove(path);
    return s;
}

// The stored type of the model's large weight matrices under an output type,
// as the program picks it.
GgmlType weight_type(const std::string& name) {
    auto quant = kelvamoor::parse_quant_type(name);
    if (!quant) return GgmlType::F16;
    const uint64_t shape[] = {6144, 2048};
    return kelvamoor::select_tensor_type("blk.0.ffn_up.weight", shape, *quant, nullptr);
}
RunStats run(const std::vector<std::string>& argv) {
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
        _exit(127);
    }
    int status = 0;
    struct rusage ru{};
    wait4(pid, &status, 0, &ru);
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
    return {since(t0), ru.ru_maxrss, status, secs(ru.ru_utime), secs(ru.ru_stime)};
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
        else if (a == "--reuse") o.reuse = o.keep = true;
        else if (a == "--bin" && i + 1 < argc) o.binary = argv[++i];
        else if (a == "--types" && i + 1 < argc) {
            o.types.clear();
            std::stringstream ss(argv[++i]);
            for (std::string t; std::getline(ss, t, ',');) o.types.push_back(t);
        } else {
            std::fprintf(stderr, "usage: %s [--gb N] [--dir DIR] [--runs N] [--types a,b] [--keep] [--reuse] [--bin PROGRAM]\n", argv[0]);
            return 2;
        }
    }
    const std::string model = o.dir + "/model", out = o.dir + "/out.gguf";
    uint64_t bytes = 0;
    if (o.reuse && std::filesystem::exists(model)) {
        for (const auto& p : shard_paths(model)) bytes += std::filesystem::file_size(p);
        std::printf("using the model in %s\n", model.c_str());
    } else {
        std::printf("making a %.1f GB BF16 model in %s ...\n", o.gb, model.c_str());
        std::filesystem::remove_all(o.dir);
        bytes = make_model(model, o.gb);
    }
    // Settle the page cache: everything written out, the source read once,
    // so every measured run starts from the same warm state.
    ::sync();
    run({"sh", "-c", "cat '" + model + "'/*.safetensors > /dev/null"});
    std::printf("weights: %.3f GB, cores: %ld\n", bytes / 1e9, sysconf(_SC_NPROCESSORS_ONLN));

    // Rounds: cp, then every type, so that a slow spell of the machine
    // touches all of them alike; the ratio is the median of each round's.
    const std::vector<std::string> shards = shard_paths(model);
    std::vector<std::string> what = {"cp"};
    what.insert(what.end(), o.types.begin(), o.types.end());
    std::vector<std::vector<RunStats>> runs(what.size());
    std::vector<uint64_t> out_bytes(what.size());
    for (int r = 0; r < o.runs; ++r) {
        for (size_t w = 0; w < what.size(); ++w) {
            std::filesystem::remove(out);
            ::sync();
            if (w == 0) {
                std::filesystem::create_directory(out);
                std::vector<std::string> args = {"cp"};
                args.insert(args.end(), shards.begin(), shards.end());
                args.push_back(out + "/");
                runs[w].push_back(run(args));
                std::filesystem::remove_all(out);
            } else {
                runs[w].push_back(run({o.binary, model, out, what[w]}));
                if (runs[w].back().status != 0) {
                    std::printf("%s: kelvamoor failed (status %d)\n", what[w].c_str(), runs[w].back().status);
                    return 1;
                }
                out_bytes[w] = std::filesystem::file_size(out);
            }
        }
    }
    std::filesystem::remove(out);
    std::printf("\n%-8s %9s %9s %9s %11s   (median of %d rounds)\n", "what", "seconds", "GB/s", "x cp",
                "peak RSS MB", o.runs);
    struct Split {
        std::string type;
        RunStats run;
        uint64_t out_bytes;
    };
    std::vector<Split> splits;
    for (size_t w = 0; w < what.size(); ++w) {
        std::vector<double> ratios;
        for (int r = 0; r < o.runs; ++r) ratios.push_back(runs[w][r].seconds / runs[0][r].seconds);
        std::sort(ratios.begin(), ratios.end());
        const RunStats m = median(runs[w]);
        std::printf("%-8s %9.2f %9.2f %9.2f %11.1f\n", what[w].c_str(), m.seconds, bytes / 1e9 / m.seconds,
                    ratios[ratios.size() / 2], m.max_rss_kb / 1024.0);
        if (w) splits.push_back({what[w], m, out_bytes[w]});
    }

    // Where the time goes.
    const double read_s = time_reading(shards);
    std::printf("\nparts measured alone (seconds; %u cores): reading the shards %.2f\n", cores(), read_s);
    std::printf("%-8s %9s %9s %9s %9s %9s %9s\n", "type", "wall", "read", "encode", "write", "user CPU",
                "sys CPU");
    for (const auto& sp : splits) {
        const double enc = time_encoding(shards.front(), weight_type(sp.type), bytes);
        double wr = 1e30;  // best of three: fresh page cache is the noisiest part
        for (int rep = 0; rep < 3; ++rep) wr = std::min(wr, time_writing(o.dir + "/write-test", sp.out_bytes));
        std::printf("%-8s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", sp.type.c_str(), sp.run.seconds, read_s, enc, wr,
                    sp.run.user, sp.run.sys);
    }
    if (!o.keep) std::filesystem::remove_all(o.dir);
    return 0;
}

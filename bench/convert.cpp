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

#include "bench_util.h"
#include "main/cli.h"
#include "main/settings.h"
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
    return benchutil::since(t0);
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
    // The kernels a run in this environment uses.
    const auto simd = kelvamoor::process_environment("KELVAMOOR_SIMD");
    const kelvamoor::SimdLevel level =
        kelvamoor::choose_simd_level(simd ? std::optional<std::string_view>(*simd) : std::nullopt);
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        std::atomic<uint64_t> next{0};
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (unsigned c = 0; c < cores(); ++c)
            pool.emplace_back([&] {
                std::vector<uint8_t> out(kelvamoor::encoded_size(type, kPieceValues));
                for (uint64_t i; (i = next++) < pieces;)
                    kelvamoor::transcode_at(level, DType::BF16, type, src.data() + (i % sample_pieces) * kPieceValues * 2,
                                         kPieceValues, out.data());
            });
        for (auto& t : pool) t.join();
        best = std::min(best, benchutil::since(t0));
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
    const double s = benchutil::since(t0);
    std::filesystem::remove(path);
    return s;
}

// The stored type of the model's large weight matrices under an output type,
// as the program picks it.
GgmlType weight_type(const std::string& name) {
    auto quant = kelvamoor::parse_quant_type(name);
    if (!quant) return GgmlType::F16;
    const uint64_t shape[] = {6144, 2048};
    return kelvamoor::select_tensor_type({.name = "blk.0.ffn_up.weight", .role = "ffn_up.weight", .layer = 0, .shape = shape},
                                         *quant, nullptr);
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
        bytes = benchutil::make_model(model, o.gb, 1'000'000'000);
    }
    // Settle the page cache: everything written out, the source read once,
    // so every measured run starts from the same warm state.
    ::sync();
    benchutil::run({"sh", "-c", "cat '" + model + "'/*.safetensors > /dev/null"});
    std::printf("weights: %.3f GB, cores: %ld\n", bytes / 1e9, sysconf(_SC_NPROCESSORS_ONLN));

    // Rounds: cp, then every type, so that a slow spell of the machine
    // touches all of them alike; the ratio is the median of each round's.
    const std::vector<std::string> shards = shard_paths(model);
    std::vector<std::string> what = {"cp"};
    what.insert(what.end(), o.types.begin(), o.types.end());
    std::vector<std::vector<benchutil::RunStats>> runs(what.size());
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
                runs[w].push_back(benchutil::run(args));
                std::filesystem::remove_all(out);
            } else {
                runs[w].push_back(benchutil::run({o.binary, model, out, what[w]}));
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
        benchutil::RunStats run;
        uint64_t out_bytes;
    };
    std::vector<Split> splits;
    for (size_t w = 0; w < what.size(); ++w) {
        std::vector<double> ratios;
        for (int r = 0; r < o.runs; ++r) ratios.push_back(runs[w][r].seconds / runs[0][r].seconds);
        std::sort(ratios.begin(), ratios.end());
        const benchutil::RunStats m = benchutil::median(runs[w]);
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

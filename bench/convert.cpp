// Conversion benchmark. Makes deterministic models in the Hugging Face
// layout, shards of about 1 GB with an index: a dense BF16 model (Qwen3-like
// shapes: 2048-wide rows, a 151936-row embedding), a mixture of experts of
// the same size (16 experts per layer, stacked into one tensor per layer
// and projection) and the dense model's parameters in 8-bit floats with
// block scales (the last two converted with KELVAMOOR_PROFILE=engine). Then
// it measures in the same run, for each model:
//   - `cp` of the weights to the output's file system (the floor),
//   - kelvamoor to each output type (median of several runs),
// and prints source GB/s, the ratio to the cp time and the peak RSS. A second
// table splits the wall time: each part measured alone on the same bytes —
// reading the shards in the tensor loop's pieces on every core, encoding
// them in memory on every core, writing the output's size as the program
// writes — next to the processor time the conversion spent in user space
// (encoding) and in the kernel (copying pages in and out).
//
//   bench_convert [--gb N] [--dir DIR] [--runs N] [--types f16,bf16,q8_0,q4_0,q4_k_m,q6_k]
//                 [--models dense,moe,fp8] [--keep] [--reuse] [--bin PROGRAM]
// The models are the dense one and the mixture of experts unless --models
// names others.
// The k-quant names run with KELVAMOOR_KQUANTS=1, and for them the table
// adds the relative RMS error of the quantized weights (the square root of
// their summed squared errors over their summed squares), from the file
// decoded against the dense source. The second table is the dense model's.
// --keep leaves the models in DIR; --reuse measures the models already there
// (and keeps them); --bin measures another build of the program.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "main/cli.h"
#include "main/settings.h"
#include "model/model.h"
#include "model/model_folder.h"
#include "plan/kquant_recipes.h"
#include "plan/plan.h"
#include "plan/type_selection.h"
#include "quantize/element_decode.h"
#include "quantize/kquant_format.h"
#include "quantize/transcode.h"
#include "safetensors/safetensors.h"

using kelvamoor::DType;
using kelvamoor::GgmlType;

namespace {

// The tensor loop reads and encodes pieces of 64K values.
constexpr uint64_t kPieceValues = 1 << 16;

struct Options {
    double gb = 2.0;
    std::string dir = "/tmp/kelvamoor-bench";
    int runs = 3;
    std::vector<std::string> types = {"f16", "bf16", "q8_0", "q4_0", "q4_k_m", "q6_k"};
    std::vector<std::string> models = {"dense", "moe", "fp8"};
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
                                         kelvamoor::TypeRequest{*quant, true, 1}, nullptr);
}

bool is_kquant_name(const std::string& name) {
    auto quant = kelvamoor::parse_quant_type(name);
    return quant && kelvamoor::kquant_recipe(*quant) != nullptr;
}

struct NoNotes final : kelvamoor::ReadListener {
    void family_detected(const kelvamoor::ArchInfo&) override {}
};

// The relative RMS error of the super-block tensors of the file the
// program wrote from the model under a k-quant name; -1 when it cannot be
// read back.
double file_error(const std::string& model, const std::string& path, const std::string& name) {
    using namespace kelvamoor;
    NoNotes quiet;
    auto m = read_model(LocalFolder(model), quiet);
    if (!m) return -1;
    auto plan = plan_conversion(std::move(*m), {*parse_quant_type(name), true});
    if (!plan) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    double err = 0, sum = 0;
    constexpr uint64_t kChunk = 1 << 20;  // values at a time, a multiple of 256
    std::vector<float> x(kChunk), y(kChunk);
    std::vector<uint8_t> raw, stored;
    for (const PlannedTensor& t : plan->tensors) {
        if (!is_superblock_type(t.stored_type) || !t.source().type) continue;
        auto shard = SafetensorsReader::open(plan->shards[t.source().shard].location.path);
        if (!shard) break;
        const size_t esz = dtype_size(*t.source().type);
        const uint64_t bytes_per_block = ggml_block_bytes(t.stored_type);
        for (uint64_t done = 0; done + kSuperBlockValues <= t.source().values; done += kChunk) {
            const uint64_t n = std::min(kChunk, t.source().values - done) / kSuperBlockValues * kSuperBlockValues;
            raw.resize(n * esz);
            stored.resize(n / kSuperBlockValues * bytes_per_block);
            const off_t at = static_cast<off_t>(t.span.begin + done / kSuperBlockValues * bytes_per_block);
            if (!shard->read(t.source().entry, done * esz, raw) ||
                ::pread(fd, stored.data(), stored.size(), at) != static_cast<ssize_t>(stored.size())) {
                ::close(fd);
                return -1;
            }
            decode_elements(*t.source().type, raw.data(), std::span<float>(x.data(), n));
            for (uint64_t b = 0; b < n / kSuperBlockValues; ++b) {
                decode_superblock(t.stored_type, stored.data() + b * bytes_per_block, y.data() + b * kSuperBlockValues);
            }
            for (uint64_t i = 0; i < n; ++i) {
                const double d = static_cast<double>(y[i]) - x[i];
                err += d * d;
                sum += static_cast<double>(x[i]) * x[i];
            }
        }
    }
    ::close(fd);
    return sum > 0 ? std::sqrt(err / sum) : -1;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string t; std::getline(ss, t, ',');) out.push_back(t);
    return out;
}

struct ModelRuns {
    std::string kind;  // dense, moe or fp8
    std::string dir;
    uint64_t bytes = 0;
    std::vector<std::string> what;  // "cp", then the types
    std::vector<std::vector<benchutil::RunStats>> runs;
    std::vector<uint64_t> out_bytes;
    std::vector<double> errors;
};

std::optional<benchutil::ModelKind> model_kind(const std::string& name) {
    if (name == "dense") return benchutil::ModelKind::Dense;
    if (name == "moe") return benchutil::ModelKind::Moe;
    if (name == "fp8") return benchutil::ModelKind::Float8;
    return std::nullopt;
}

// One round of a model: cp, then every type. False when a conversion failed.
bool run_round(const Options& o, ModelRuns& m, const std::string& out, int round) {
    const std::vector<std::string> shards = shard_paths(m.dir);
    for (size_t w = 0; w < m.what.size(); ++w) {
        std::filesystem::remove(out);
        ::sync();
        if (w == 0) {
            std::filesystem::create_directory(out);
            std::vector<std::string> args = {"cp"};
            args.insert(args.end(), shards.begin(), shards.end());
            args.push_back(out + "/");
            m.runs[w].push_back(benchutil::run(args));
            std::filesystem::remove_all(out);
            continue;
        }
        // The k-quant names write their recipes with the switch on; the
        // models the default cannot read take the engine profile.
        std::vector<std::string> args = {o.binary, m.dir, out, m.what[w]};
        if (m.kind != "dense") {
            args.insert(args.begin(), {"env", "KELVAMOOR_PROFILE=engine"});
        } else if (is_kquant_name(m.what[w])) {
            args.insert(args.begin(), {"env", "KELVAMOOR_KQUANTS=1"});
        }
        m.runs[w].push_back(benchutil::run(args));
        if (m.runs[w].back().status != 0) {
            std::printf("%s %s: kelvamoor failed (status %d)\n", m.kind.c_str(), m.what[w].c_str(),
                        m.runs[w].back().status);
            return false;
        }
        m.out_bytes[w] = std::filesystem::file_size(out);
        if (round == 0 && m.kind == "dense" && is_kquant_name(m.what[w])) {
            m.errors[w] = file_error(m.dir, out, m.what[w]);
        }
    }
    return true;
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
        else if (a == "--types" && i + 1 < argc) o.types = split_list(argv[++i]);
        else if (a == "--models" && i + 1 < argc) o.models = split_list(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--gb N] [--dir DIR] [--runs N] [--types a,b] [--models dense,moe,fp8] "
                                 "[--keep] [--reuse] [--bin PROGRAM]\n", argv[0]);
            return 2;
        }
    }
    for (const auto& kind : o.models) {
        if (!model_kind(kind)) {
            std::fprintf(stderr, "unknown model %s (dense, moe, fp8)\n", kind.c_str());
            return 2;
        }
    }
    if (!o.reuse) std::filesystem::remove_all(o.dir);
    const std::string out = o.dir + "/out.gguf";
    std::vector<ModelRuns> models;
    for (const auto& kind : o.models) {
        ModelRuns m;
        m.kind = kind;
        m.dir = o.dir + (kind == "dense" ? "/model" : "/model-" + kind);
        if (o.reuse && std::filesystem::exists(m.dir)) {
            for (const auto& p : shard_paths(m.dir)) m.bytes += std::filesystem::file_size(p);
            std::printf("using the %s model in %s\n", kind.c_str(), m.dir.c_str());
        } else {
            std::printf("making a %s model of %.1f GB of BF16 parameters in %s ...\n", kind.c_str(), o.gb, m.dir.c_str());
            m.bytes = benchutil::make_model(m.dir, o.gb, 1'000'000'000, *model_kind(kind));
        }
        m.what = {"cp"};
        m.what.insert(m.what.end(), o.types.begin(), o.types.end());
        m.runs.resize(m.what.size());
        m.out_bytes.assign(m.what.size(), 0);
        m.errors.assign(m.what.size(), -1);
        models.push_back(std::move(m));
    }
    // Settle the page cache: everything written out, the sources read once,
    // so every measured run starts from the same warm state.
    ::sync();
    for (const auto& m : models) benchutil::run({"sh", "-c", "cat '" + m.dir + "'/*.safetensors > /dev/null"});
    for (const auto& m : models) std::printf("%s weights: %.3f GB\n", m.kind.c_str(), m.bytes / 1e9);
    std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));

    // Rounds: every model's cp and types, so that a slow spell of the
    // machine touches all of them alike; the ratio is the median of each
    // round's.
    for (int r = 0; r < o.runs; ++r) {
        for (auto& m : models) {
            if (!run_round(o, m, out, r)) return 1;
        }
    }
    std::filesystem::remove(out);
    std::printf("\n%-6s %-8s %9s %9s %9s %11s %9s %9s   (median of %d rounds; GB/s of the source's bytes)\n", "model",
                "what", "seconds", "GB/s", "x cp", "peak RSS MB", "out MB", "rel RMS", o.runs);
    struct Split {
        std::string type;
        benchutil::RunStats run;
        uint64_t out_bytes;
    };
    std::vector<Split> splits;
    for (const auto& m : models) {
        for (size_t w = 0; w < m.what.size(); ++w) {
            std::vector<double> ratios;
            for (int r = 0; r < o.runs; ++r) ratios.push_back(m.runs[w][r].seconds / m.runs[0][r].seconds);
            std::sort(ratios.begin(), ratios.end());
            const benchutil::RunStats med = benchutil::median(m.runs[w]);
            std::printf("%-6s %-8s %9.2f %9.2f %9.2f %11.1f", m.kind.c_str(), m.what[w].c_str(), med.seconds,
                        m.bytes / 1e9 / med.seconds, ratios[ratios.size() / 2], med.max_rss_kb / 1024.0);
            if (w) std::printf(" %9.1f", m.out_bytes[w] / 1e6);
            if (m.errors[w] >= 0) std::printf(" %9.4f", m.errors[w]);
            std::printf("\n");
            if (w && m.kind == "dense") splits.push_back({m.what[w], med, m.out_bytes[w]});
        }
    }

    // Where the time goes, for the dense model.
    if (!splits.empty()) {
        const std::vector<std::string> shards = shard_paths(models.front().dir);
        const uint64_t bytes = models.front().bytes;
        const double read_s = time_reading(shards);
        std::printf("\nparts of the dense model's runs measured alone (seconds; %u cores): reading the shards %.2f\n",
                    cores(), read_s);
        std::printf("%-8s %9s %9s %9s %9s %9s %9s\n", "type", "wall", "read", "encode", "write", "user CPU",
                    "sys CPU");
        for (const auto& sp : splits) {
            const double enc = time_encoding(shards.front(), weight_type(sp.type), bytes);
            double wr = 1e30;  // best of three: fresh page cache is the noisiest part
            for (int rep = 0; rep < 3; ++rep) wr = std::min(wr, time_writing(o.dir + "/write-test", sp.out_bytes));
            std::printf("%-8s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", sp.type.c_str(), sp.run.seconds, read_s, enc, wr,
                        sp.run.user, sp.run.sys);
        }
    }
    if (!o.keep) std::filesystem::remove_all(o.dir);
    return 0;
}

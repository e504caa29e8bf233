// Encoder and decoder micro-benchmark: GB/s of source bytes on one core, for
// every instruction-set level this processor runs. Times are the thread's
// processor time, so a busy machine lowers the figures less.
//
//   bench_encoders [--mb N] [--reps N] [--chunk VALUES]
//
// Rows: the decoders (F16, BF16 to single precision), the encoders (single
// precision to F16, BF16 and the five block types), and whole paths from a
// BF16 checkpoint: "2-pass" decodes a chunk into a buffer and encodes it,
// "fused" transcodes the chunk without the buffer.
// Sources of --mb megabytes (default 128, larger than the caches) stream
// through buffers of --chunk values (default 32768), as in the tensor loop;
// each figure is the best of --reps passes.
#include <algorithm>
#include <bit>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quantize/transcode.h"

using namespace kelvamoor;

namespace {

struct Options {
    size_t mb = 128;
    int reps = 5;
    size_t chunk = 1 << 15;
};

// Processor time of this thread, so that time spent waiting for a core on a
// busy machine does not count.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best processor time of reps runs of fn, in seconds.
double best_seconds(int reps, const std::function<void()>& fn) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const double t0 = cpu_seconds();
        fn();
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

// Weights of a trained model look roughly normal with small variance.
std::vector<float> make_values(size_t n) {
    std::vector<float> v(n);
    uint64_t s = 0x9E3779B97F4A7C15ull;
    for (float& f : v) {
        // Sum of four uniforms: close enough to normal, and deterministic.
        float acc = 0.0f;
        for (int k = 0; k < 4; ++k) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            acc += static_cast<float>(s >> 40) / 16777216.0f - 0.5f;
        }
        f = acc * 0.04f;
    }
    return v;
}

struct Row {
    std::string name;
    double source_bytes;
    std::function<void(SimdLevel)> run;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--mb") {
            opt.mb = std::strtoull(next("--mb"), nullptr, 10);
        } else if (a == "--reps") {
            opt.reps = std::atoi(next("--reps"));
        } else if (a == "--chunk") {
            opt.chunk = std::strtoull(next("--chunk"), nullptr, 10) / 32 * 32;
        } else {
            std::fprintf(stderr, "usage: bench_encoders [--mb N] [--reps N] [--chunk VALUES]\n");
            return 2;
        }
    }
    opt.mb = std::max<size_t>(opt.mb, 1);
    opt.reps = std::max(opt.reps, 1);
    opt.chunk = std::max<size_t>(opt.chunk, 32);

    // The tensor loop decodes a chunk into a small buffer and encodes it into
    // another; both stay in the caches while the checkpoint streams past.
    // Decoders and whole paths read a source of opt.mb megabytes; encoders
    // re-encode one chunk until they have read as many bytes.
    const size_t n16 = opt.mb * (1 << 20) / 2;  // values of the 2-byte sources
    const std::vector<float> values = make_values(n16);
    std::vector<uint8_t> bf16(2 * n16), f16(2 * n16);
    encode_into_at(SimdLevel::Scalar, GgmlType::BF16, values, bf16.data());
    encode_into_at(SimdLevel::Scalar, GgmlType::F16, values, f16.data());
    std::vector<float> chunk(opt.chunk);
    std::vector<uint8_t> out(4 * opt.chunk);

    auto chunked_decode = [&](SimdLevel l, DType dtype, const std::vector<uint8_t>& src, GgmlType* encode_as) {
        for (size_t done = 0; done < n16; done += opt.chunk) {
            const std::span<float> c(chunk.data(), std::min(opt.chunk, n16 - done));
            decode_elements_at(l, dtype, src.data() + 2 * done, c);
            if (encode_as != nullptr) encode_into_at(l, *encode_as, c, out.data());
        }
    };

    std::vector<Row> rows;
    // The floor: the source copied through the chunk buffer.
    rows.push_back({"memcpy (floor)", 2.0 * n16, [&](SimdLevel) {
                        for (size_t done = 0; done < n16; done += opt.chunk) {
                            const size_t n = std::min(opt.chunk, n16 - done);
                            std::memcpy(out.data(), bf16.data() + 2 * done, 2 * n);
                        }
                    }});
    rows.push_back({"decode F16 -> f32", 2.0 * n16,
                    [&](SimdLevel l) { chunked_decode(l, DType::F16, f16, nullptr); }});
    rows.push_back({"decode BF16 -> f32", 2.0 * n16,
                    [&](SimdLevel l) { chunked_decode(l, DType::BF16, bf16, nullptr); }});
    const GgmlType encoders[] = {GgmlType::F16,  GgmlType::BF16, GgmlType::Q8_0, GgmlType::Q4_0,
                                 GgmlType::Q4_1, GgmlType::Q5_0, GgmlType::Q5_1};
    const size_t passes = std::max<size_t>(1, opt.mb * (1 << 20) / (4 * opt.chunk));
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(opt.chunk, n16)), chunk.begin());
    for (GgmlType t : encoders) {
        const double bytes = 4.0 * static_cast<double>(passes * opt.chunk);
        rows.push_back({"encode f32 -> " + std::string(ggml_type_name(t)), bytes,
                        [&, t](SimdLevel l) {
                            for (size_t p = 0; p < passes; ++p) encode_into_at(l, t, chunk, out.data());
                        }});
    }
    const GgmlType paths[] = {GgmlType::F16,  GgmlType::BF16, GgmlType::F32,  GgmlType::Q8_0,
                              GgmlType::Q4_0, GgmlType::Q4_1, GgmlType::Q5_0, GgmlType::Q5_1};
    for (GgmlType t : paths) {
        rows.push_back({"BF16 -> " + std::string(ggml_type_name(t)) + " 2-pass", 2.0 * n16, [&, t](SimdLevel l) {
                            GgmlType as = t;
                            chunked_decode(l, DType::BF16, bf16, &as);
                        }});
        rows.push_back({"BF16 -> " + std::string(ggml_type_name(t)) + " fused", 2.0 * n16, [&, t](SimdLevel l) {
                            for (size_t done = 0; done < n16; done += opt.chunk) {
                                const size_t n = std::min(opt.chunk, n16 - done);
                                transcode_at(l, DType::BF16, t, bf16.data() + 2 * done, n, out.data());
                            }
                        }});
    }
    for (GgmlType t : {GgmlType::F16, GgmlType::Q8_0}) {
        rows.push_back({"F16 -> " + std::string(ggml_type_name(t)) + " fused", 2.0 * n16, [&, t](SimdLevel l) {
                            for (size_t done = 0; done < n16; done += opt.chunk) {
                                const size_t n = std::min(opt.chunk, n16 - done);
                                transcode_at(l, DType::F16, t, f16.data() + 2 * done, n, out.data());
                            }
                        }});
    }

    const auto levels = available_simd_levels();
    std::printf("source %zu MB, best of %d, chunk %zu values; GB/s of source bytes per second of one core's time\n",
                opt.mb, opt.reps, opt.chunk);
    std::printf("%-24s", "");
    for (SimdLevel l : levels) std::printf("%10s", std::string(simd_level_name(l)).c_str());
    std::printf("\n");
    for (const Row& row : rows) {
        std::printf("%-24s", row.name.c_str());
        for (SimdLevel l : levels) {
            row.run(l);  // warm the pages and caches
            const double s = best_seconds(opt.reps, [&] { row.run(l); });
            std::printf("%10.2f", row.source_bytes / s / 1e9);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}

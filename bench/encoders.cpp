// Encoder and decoder micro-benchmark: GB/s of source bytes on one core, for
// every instruction-set level this processor runs. Times are the thread's
// processor time, so a busy machine lowers the figures less.
//
//   bench_encoders [--mb N] [--reps N] [--chunk VALUES] [--kq-mb N]
//                  [--error-values N] [--kquants-only]
//
// Rows: the decoders (F16, BF16 to single precision), the encoders (single
// precision to F16, BF16 and the five block types), and whole paths from a
// BF16 checkpoint: "2-pass" decodes a chunk into a buffer and encodes it,
// "fused" transcodes the chunk without the buffer.
// Sources of --mb megabytes (default 128, larger than the caches) stream
// through buffers of --chunk values (default 32768), as in the tensor loop;
// each figure is the best of --reps passes.
//
// Then the super-block types (Q2_K ... Q6_K), which search and so run
// slower: the same rows on a source of --kq-mb megabytes (default 16), and
// their error: on --error-values values (default 2^22) of normal, Laplace
// and Student-t(3) weights, the relative RMS error (sqrt of the sum of
// squared errors over the sum of squares) of the encoder and of the plain
// reference encoder of tests/support (no search), and their ratio.
#include <algorithm>
#include <bit>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quantize/kquant_format.h"
#include "quantize/transcode.h"
#include "support/plain_kquant.h"

using namespace kelvamoor;

namespace {

struct Options {
    size_t mb = 128;
    int reps = 5;
    size_t chunk = 1 << 15;
    size_t kq_mb = 16;
    size_t error_values = 1 << 22;
    bool kquants_only = false;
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

void print_rows(const std::vector<Row>& rows, int reps) {
    const auto levels = available_simd_levels();
    std::printf("%-24s", "");
    for (SimdLevel l : levels) std::printf("%10s", std::string(simd_level_name(l)).c_str());
    std::printf("\n");
    for (const Row& row : rows) {
        std::printf("%-24s", row.name.c_str());
        for (SimdLevel l : levels) {
            row.run(l);  // warm the pages and caches
            const double s = best_seconds(reps, [&] { row.run(l); });
            std::printf("%10.2f", row.source_bytes / s / 1e9);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

constexpr GgmlType kSuperTypes[] = {GgmlType::Q2_K, GgmlType::Q3_K, GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K};

// Weights of three shapes, unit scale, from a fixed seed.
std::vector<float> error_sample(int kind, size_t n) {
    std::mt19937_64 rng(1000 + static_cast<unsigned>(kind));
    std::normal_distribution<double> normal(0.0, 1.0);
    std::exponential_distribution<double> exponential(1.0);
    std::vector<float> v(n);
    for (float& x : v) {
        if (kind == 0) {
            x = static_cast<float>(normal(rng));
        } else if (kind == 1) {
            x = static_cast<float>(exponential(rng) - exponential(rng));  // Laplace
        } else {
            const double z = normal(rng);
            double chi2 = 0;
            for (int k = 0; k < 3; ++k) {
                const double g = normal(rng);
                chi2 += g * g;
            }
            x = static_cast<float>(z / std::sqrt(chi2 / 3.0));  // Student-t, 3 degrees of freedom
        }
    }
    return v;
}

double relative_rms(GgmlType t, const std::vector<float>& x, const std::vector<uint8_t>& encoded) {
    double err = 0, sum = 0;
    float y[kSuperBlockValues];
    for (size_t b = 0; b * kSuperBlockValues < x.size(); ++b) {
        decode_superblock(t, encoded.data() + b * ggml_block_bytes(t), y);
        for (size_t e = 0; e < kSuperBlockValues; ++e) {
            const double v = x[b * kSuperBlockValues + e];
            err += (y[e] - v) * (y[e] - v);
            sum += v * v;
        }
    }
    return std::sqrt(err / sum);
}

void print_error_table(size_t n) {
    const char* kinds[] = {"normal", "Laplace", "Student-t(3)"};
    std::printf("\nrelative RMS error on %zu values: this encoder / plain encoder = ratio\n", n);
    std::printf("%-6s", "");
    for (const char* k : kinds) std::printf("  %-28s", k);
    std::printf("\n");
    std::vector<std::vector<float>> samples;
    for (int k = 0; k < 3; ++k) samples.push_back(error_sample(k, n));
    for (GgmlType t : kSuperTypes) {
        std::printf("%-6s", std::string(ggml_type_name(t)).c_str());
        for (const auto& x : samples) {
            std::vector<uint8_t> mine(encoded_size(t, n)), plain(encoded_size(t, n));
            encode_into_at(best_simd_level(), t, x, mine.data());
            ktest::plain_superblocks(t, x.data(), n / kSuperBlockValues, plain.data());
            const double a = relative_rms(t, x, mine), b = relative_rms(t, x, plain);
            std::printf("  %.5f / %.5f = %.3f     ", a, b, a / b);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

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
        } else if (a == "--kq-mb") {
            opt.kq_mb = std::strtoull(next("--kq-mb"), nullptr, 10);
        } else if (a == "--error-values") {
            opt.error_values = std::strtoull(next("--error-values"), nullptr, 10) / 256 * 256;
        } else if (a == "--kquants-only") {
            opt.kquants_only = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_encoders [--mb N] [--reps N] [--chunk VALUES] [--kq-mb N] "
                         "[--error-values N] [--kquants-only]\n");
            return 2;
        }
    }
    opt.kq_mb = std::max<size_t>(opt.kq_mb, 1);
    opt.error_values = std::max<size_t>(opt.error_values, 256);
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

    if (!opt.kquants_only) {
        std::printf("source %zu MB, best of %d, chunk %zu values; GB/s of source bytes per second of one core's time\n",
                    opt.mb, opt.reps, opt.chunk);
        print_rows(rows, opt.reps);
    }

    // The super-block types on a smaller source: the same kinds of rows.
    const size_t kq16 = std::min(n16, opt.kq_mb * (1 << 20) / 2);
    const size_t kq_passes = std::max<size_t>(1, opt.kq_mb * (1 << 20) / (4 * opt.chunk));
    std::vector<Row> kq_rows;
    for (GgmlType t : kSuperTypes) {
        kq_rows.push_back({"encode f32 -> " + std::string(ggml_type_name(t)),
                           4.0 * static_cast<double>(kq_passes * opt.chunk), [&, t](SimdLevel l) {
                               for (size_t p = 0; p < kq_passes; ++p) encode_into_at(l, t, chunk, out.data());
                           }});
        kq_rows.push_back({"BF16 -> " + std::string(ggml_type_name(t)) + " fused", 2.0 * kq16, [&, t](SimdLevel l) {
                               for (size_t done = 0; done < kq16; done += opt.chunk) {
                                   const size_t n = std::min(opt.chunk, kq16 - done);
                                   transcode_at(l, DType::BF16, t, bf16.data() + 2 * done, n, out.data());
                               }
                           }});
    }
    std::printf("\nsuper-block types: source %zu MB, best of %d; GB/s of source bytes per second of one core's time\n",
                opt.kq_mb, opt.reps);
    print_rows(kq_rows, opt.reps);

    print_error_table(opt.error_values);
    return 0;
}

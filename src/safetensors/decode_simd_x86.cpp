// AVX2 and AVX-512 element decoders, compiled for any x86-64 processor and
// chosen at run time.
#if defined(__x86_64__)

#include "safetensors/decode_simd_x86.h"

#include "safetensors/decode_simd_kernels.h"

namespace kelvamoor {
namespace {

using namespace x86;

// Three stages share the index i: 16 values per turn, at most one block of 8, then up to 7 values
// through the scalar kernel, so no vector load or store passes the end of a buffer. With n = 29
// they take 16, 8 and 5.
KELVAMOOR_AVX2 void f16_avx2(const uint8_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // i counts values while src counts bytes, hence 2 * i; the second half starts 16 bytes, or
        // 8 values, further on.
        _mm256_storeu_ps(dst + i, load8_f16(src + 2 * i));
        _mm256_storeu_ps(dst + i + 8, load8_f16(src + 2 * i + 16));
    }
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, load8_f16(src + 2 * i));
    kDecodeScalar.f16(src + 2 * i, n - i, dst + i);
}

KELVAMOOR_AVX2 void bf16_avx2(const uint8_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm256_storeu_ps(dst + i, load8_bf16(src + 2 * i));
        _mm256_storeu_ps(dst + i + 8, load8_bf16(src + 2 * i + 16));
    }
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, load8_bf16(src + 2 * i));
    kDecodeScalar.bf16(src + 2 * i, n - i, dst + i);
}

KELVAMOOR_AVX512 void f16_avx512(const uint8_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, load16_f16(src + 2 * i));
    // Fewer than 16 values remain. With n = 29 that is 13, which f16_avx2 splits into one register
    // of 8 and 5 scalar values.
    f16_avx2(src + 2 * i, n - i, dst + i);
}

KELVAMOOR_AVX512 void bf16_avx512(const uint8_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, load16_bf16(src + 2 * i));
    bf16_avx2(src + 2 * i, n - i, dst + i);
}

}  // namespace

// Both kernels have the same signature, so swapping them would still compile: the half kernel
// comes first, the brain-float one second.
const DecodeKernels kDecodeAvx2 = {f16_avx2, bf16_avx2};
const DecodeKernels kDecodeAvx512 = {f16_avx512, bf16_avx512};

}  // namespace kelvamoor

#endif  // __x86_64__

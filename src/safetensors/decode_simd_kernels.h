// Element decoders per instruction-set level. Every kernel gives exactly the
// values of the scalar decoder; sources may sit at any byte address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "safetensors/decode_simd_level.h"
#include "safetensors/element_decode.h"

namespace kelvamoor {

struct DecodeKernels {
    // n two-byte elements from src to n floats at dst.
    void (*f16)(const uint8_t* src, size_t n, float* dst);
    void (*bf16)(const uint8_t* src, size_t n, float* dst);
};

extern const DecodeKernels kDecodeScalar;
#if defined(__x86_64__)
extern const DecodeKernels kDecodeAvx2;
extern const DecodeKernels kDecodeAvx512;
#elif defined(__aarch64__)
extern const DecodeKernels kDecodeNeon;
#endif

// The kernels of a level; the scalar ones for a level that cannot run here.
const DecodeKernels& decode_kernels(SimdLevel level);

// decode_elements with the level named.
void decode_elements_at(SimdLevel level, DType t, const uint8_t* src, std::span<float> dst);

}  // namespace kelvamoor

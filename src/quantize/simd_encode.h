// Encoders per instruction-set level. Every kernel writes exactly the bytes
// of its scalar twin (quant_blocks.h, after the scalar decoder for the
// checkpoint-reading ones), for every input; pointers need no particular
// alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/types.h"
#include "safetensors/decode_simd_level.h"
#include "safetensors/element_decode.h"

namespace kelvamoor {

// The encoders from one kind of source: single-precision values (In =
// float), or the raw bytes of a checkpoint element type (In = uint8_t).
template <typename In>
struct KernelTable {
    // n values to n little-endian 16-bit patterns.
    void (*f16)(const In* x, size_t n, uint8_t* out);
    void (*bf16)(const In* x, size_t n, uint8_t* out);
    // n_blocks blocks of 32 values.
    void (*q4_0)(const In* x, size_t n_blocks, uint8_t* out);
    void (*q4_1)(const In* x, size_t n_blocks, uint8_t* out);
    void (*q5_0)(const In* x, size_t n_blocks, uint8_t* out);
    void (*q5_1)(const In* x, size_t n_blocks, uint8_t* out);
    void (*q8_0)(const In* x, size_t n_blocks, uint8_t* out);
};

using EncodeKernels = KernelTable<float>;
using TranscodeKernels = KernelTable<uint8_t>;

// Everything one level offers. The transcoders read F32, BF16 or F16
// checkpoint bytes and encode them without a buffer in between; a level
// without them leaves the pointer null.
struct LevelKernels {
    EncodeKernels encode;
    const TranscodeKernels* from_f32;
    const TranscodeKernels* from_bf16;
    const TranscodeKernels* from_f16;
};

extern const EncodeKernels kEncodeScalar;
#if defined(__x86_64__)
extern const LevelKernels kLevelAvx2;
extern const LevelKernels kLevelAvx512;
#elif defined(__aarch64__)
extern const LevelKernels kLevelNeon;
#endif

// The kernels of a level; the scalar ones for a level that cannot run here.
const LevelKernels& level_kernels(SimdLevel level);
inline const EncodeKernels& encode_kernels(SimdLevel level) { return level_kernels(level).encode; }

// encode_into with the level named.
void encode_into_at(SimdLevel level, GgmlType t, std::span<const float> values, uint8_t* out);

// Decodes n elements of checkpoint type `from` at src and encodes them as
// `to` into out (encoded_size(to, n) bytes): the bytes of decode_elements
// followed by encode_into, in one pass and without an allocation. Chunks of
// a tensor may be transcoded separately when every chunk but the last holds
// a multiple of 32 elements.
void transcode(DType from, GgmlType to, const uint8_t* src, size_t n, uint8_t* out);
void transcode_at(SimdLevel level, DType from, GgmlType to, const uint8_t* src, size_t n, uint8_t* out);

}  // namespace kelvamoor

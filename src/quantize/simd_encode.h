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

// For the kernels of every level. A source type Src gives the byte size of
// one element (kBytes) and its scalar decoding (decode).

// The last few values of a plain encoding, through the scalar code.
template <typename Src>
void scalar_tail(const uint8_t* p, size_t n, uint8_t* out, void (*encode)(const float*, size_t, uint8_t*)) {
    float buf[16];
    for (size_t done = 0; done < n; done += 16) {
        const size_t m = n - done < 16 ? n - done : 16;
        Src::decode(p + done * Src::kBytes, m, buf);
        encode(buf, m, out + 2 * done);
    }
}

// The encoders of single-precision values: the transcoders from F32 bytes.
template <void (*kernel)(const uint8_t*, size_t, uint8_t*)>
void from_floats(const float* x, size_t n, uint8_t* out) {
    kernel(reinterpret_cast<const uint8_t*>(x), n, out);
}

template <const TranscodeKernels& k>
constexpr EncodeKernels kFloatsFrom = {
    from_floats<k.f16>,  from_floats<k.bf16>, from_floats<k.q4_0>, from_floats<k.q4_1>,
    from_floats<k.q5_0>, from_floats<k.q5_1>, from_floats<k.q8_0>,
};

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

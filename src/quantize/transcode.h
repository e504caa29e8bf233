// Checkpoint elements to stored types in one pass, through the kernels of an
// instruction-set level. Every level writes exactly the bytes of the scalar
// one, which decodes with decode_elements and encodes with the reference
// encoders of quant_blocks.h, for every input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/types.h"
#include "quantize/element_decode.h"
#include "simd/level.h"

namespace kelvamoor {

// Converts n elements at src (any byte address) to encoded_size(to, n) bytes
// at out (any byte address). Chunks of a tensor may be converted separately
// when every chunk but the last holds a multiple of 32 elements.
using Kernel = void (*)(const uint8_t* src, size_t n, uint8_t* out);
// The same from n single-precision values.
using FloatEncoder = void (*)(const float* x, size_t n, uint8_t* out);

// The kernels of one level: the encoders of single-precision values to every
// stored type, and the transcoders from every element type to every stored
// type in one pass (those to F32 are the decoders: the single-precision
// values' bytes).
struct LevelKernels {
    std::array<FloatEncoder, kGgmlTypes.size()> encoders;
    std::array<std::array<Kernel, kGgmlTypes.size()>, kAllDTypes.size()> transcoders;

    FloatEncoder encoder(GgmlType to) const;
    Kernel transcoder(DType from, GgmlType to) const;
};

// The kernels of a level; the scalar ones for a level that cannot run here.
const LevelKernels& level_kernels(SimdLevel level);

// Decodes n elements of checkpoint type `from` at src and encodes them as
// `to` into out, without an allocation: the bytes of decode_elements
// followed by encode_into_at, with the kernels of the level named.
void transcode_at(SimdLevel level, DType from, GgmlType to, const uint8_t* src, size_t n, uint8_t* out);

// decode_elements (quantize/element_decode.h) with the level named, and
// the encoding of single-precision values.
void decode_elements_at(SimdLevel level, DType t, const uint8_t* src, std::span<float> dst);
void encode_into_at(SimdLevel level, GgmlType t, std::span<const float> values, uint8_t* out);

}  // namespace kelvamoor

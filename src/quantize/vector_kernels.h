// The vector kernels, each stored type written once over the primitives of
// a level and instantiated in one file per level (kernels_avx2.cpp, ...).
// They follow the scalar encoders of quant_blocks.cpp operation by
// operation: one single-precision rounding per multiply and per add, the
// same comparisons, and the per-block scale arithmetic in scalar code.
//
// A level is a set of block primitives (simd/block_primitives.h) and of
// lane primitives (simd/lane_primitives.h).
//
// The including file defines KELVAMOOR_VECTOR_TARGET as the level's target
// attribute (empty for the base architecture), so that the kernels are
// compiled for the level and its primitives inline into them. Everything
// here has internal linkage, so no compiled function is shared between two
// levels (one built for a wider instruction set could otherwise stand in
// for the other's).
#pragma once

#ifndef KELVAMOOR_VECTOR_TARGET
#error "define KELVAMOOR_VECTOR_TARGET as the level's target attribute first"
#endif

#include <cstddef>
#include <cstdint>

#include "common/types.h"
#include "quantize/kernel_table.h"
#include "quantize/kquant_format.h"
#include "quantize/kquant_vector.h"
#include "quantize/quant_blocks.h"
#include "quantize/element_decode.h"
#include "simd/block_primitives.h"
#include "simd/lane_primitives.h"

namespace kelvamoor {
namespace {

template <class V, DType D>
KELVAMOOR_VECTOR_TARGET inline typename V::Block load_block(const uint8_t* p) {
    if constexpr (D == DType::F32) {
        return V::load_f32(p);
    } else if constexpr (D == DType::BF16) {
        return V::load_bf16(p);
    } else {
        static_assert(D == DType::F16);
        return V::load_f16(p);
    }
}

// The value of largest magnitude with its sign, the first one on a tie; +0
// when every magnitude is 0 or NaN.
template <class V>
KELVAMOOR_VECTOR_TARGET inline float signed_max(const typename V::Block& x) {
    const float amax = V::abs_max(x);
    if (!(amax > 0.0f)) return 0.0f;
    return V::first_with_magnitude(x, amax);
}

// 32 values as the stored type T: 32 plain values, or one block.
template <class V, GgmlType T>
KELVAMOOR_VECTOR_TARGET inline void encode_block(const typename V::Block& x, uint8_t* out) {
    using enum GgmlType;
    if constexpr (T == F32) {
        V::store_f32(x, out);
    } else if constexpr (T == F16) {
        V::store_f16(x, out);
    } else if constexpr (T == BF16) {
        V::store_bf16(x, out);
    } else if constexpr (T == Q4_0 || T == Q5_0) {
        // Four-bit codes, or five with bit 4 in a word before the nibbles.
        constexpr bool five = T == Q5_0;
        constexpr float middle = five ? 16.0f : 8.0f;
        constexpr int top = five ? 31 : 15;
        constexpr size_t nibbles_at = five ? 6 : 2;
        const float d = signed_max<V>(x) * (-1.0f / middle);
        const auto q = V::small_codes(V::add(V::mul(x, reciprocal(d)), middle + 0.5f), top);
        put_u16(out, half_toward_zero(d));
        if constexpr (five) put_u32(out + 2, V::high_bits(q));
        V::store_nibbles(q, out + nibbles_at);
    } else if constexpr (T == Q4_1 || T == Q5_1) {
        // Four-bit codes, or five with bit 4 in a word before the nibbles.
        constexpr bool five = T == Q5_1;
        constexpr float top = five ? 31.0f : 15.0f;
        // Five-bit codes need no limit of their own: the codes of finite
        // values stay within 31.
        constexpr int limit = five ? 127 : 15;
        constexpr size_t nibbles_at = five ? 8 : 4;
        float min, max;
        V::range_with_zero(x, min, max);
        const float d = (max - min) / top;
        const auto q = V::small_codes(V::add(V::mul(V::sub(x, min), reciprocal(d)), 0.5f), limit);
        put_u16(out, half_toward_zero(d));
        put_u16(out + 2, half_toward_zero(min));
        if constexpr (five) put_u32(out + 4, V::high_bits(q));
        V::store_nibbles(q, out + nibbles_at);
    } else {
        static_assert(T == Q8_0);
        const float d = V::abs_max(x) / 127.0f;
        const auto q = V::byte_codes(V::mul(x, reciprocal(d)));
        put_u16(out, half_toward_zero(d));
        V::store_codes(q, out + 2);
    }
}

// n elements of type D to type T: every whole group of 32 in registers; the
// rest of a plain type through the scalar kernel (a block type drops it).
template <class V, DType D, GgmlType T>
KELVAMOOR_VECTOR_TARGET void transcode_elements(const uint8_t* src, size_t n, uint8_t* out) {
    constexpr size_t in_step = kBlockValues * dtype_size(D);
    constexpr size_t out_step = encoded_size(T, kBlockValues);
    size_t i = 0;
    for (; i + kBlockValues <= n; i += kBlockValues, src += in_step, out += out_step) {
        encode_block<V, T>(load_block<V, D>(src), out);
    }
    if constexpr (ggml_block_values(T) == 1) {
        if (i < n) kScalarKernels.transcoder(D, T)(src, n - i, out);
    }
}

template <class V, GgmlType T>
KELVAMOOR_VECTOR_TARGET void encode_floats(const float* x, size_t n, uint8_t* out) {
    transcode_elements<V, DType::F32, T>(reinterpret_cast<const uint8_t*>(x), n, out);
}

// n elements of type D to the super-block type T: a slice at a time decoded
// to single precision, then encoded one group per lane.
template <class V, class L, DType D, GgmlType T>
KELVAMOOR_VECTOR_TARGET void encode_superblock_run(const uint8_t* src, size_t n, uint8_t* out) {
    static_assert(kSliceValues % kSuperBlockValues == 0);
    alignas(64) float buf[kSliceValues];
    for (size_t done = 0; done < n; done += kSliceValues) {
        const size_t m = std::min(kSliceValues, n - done);
        const uint8_t* at = src + done * dtype_size(D);
        if constexpr (D == DType::F32 || D == DType::BF16 || D == DType::F16) {
            transcode_elements<V, D, GgmlType::F32>(at, m, reinterpret_cast<uint8_t*>(buf));
        } else {
            decode_elements(D, at, std::span<float>(buf, m));
        }
        KQuantKernel<L, T>::encode(buf, m / kSuperBlockValues, out + encoded_size(T, done));
    }
}

template <class L, GgmlType T>
KELVAMOOR_VECTOR_TARGET void encode_superblock_floats(const float* x, size_t n, uint8_t* out) {
    KQuantKernel<L, T>::encode(x, n / kSuperBlockValues, out);
}

// The table of a level: F32, BF16 and F16 read in registers; the other
// element types decoded by the scalar decoder and encoded by the level. The
// super-block types run on the level's lane primitives L.
template <BlockPrimitives V, LanePrimitives L>
struct VectorLevel {
    template <DType D, GgmlType T>
    static constexpr Kernel transcoder() {
        if constexpr (is_superblock_type(T)) {
            return encode_superblock_run<V, L, D, T>;
        } else if constexpr (D == DType::F32 || D == DType::BF16 || D == DType::F16) {
            return transcode_elements<V, D, T>;
        } else {
            return via_floats<D, T, encode_floats<V, T>>;
        }
    }
    template <GgmlType T>
    static constexpr FloatEncoder encoder() {
        if constexpr (is_superblock_type(T)) {
            return encode_superblock_floats<L, T>;
        } else {
            return encode_floats<V, T>;
        }
    }
};

}  // namespace
}  // namespace kelvamoor

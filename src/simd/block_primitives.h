// What every vector level offers: the operations on a block of 32
// single-precision values in registers (V::Block) and on its 32 integer
// codes (V::Codes) that the encoders and decoders are written in. Each gives
// exactly the result of the scalar rule it stands for; pointers need no
// alignment.
//
//   load_f32, load_bf16, load_f16 (p)   the values of 128 or 64 bytes at p,
//                                       widened exactly (a half NaN keeps
//                                       its payload and its quiet bit)
//   store_f32, store_f16, store_bf16    the values as 128 or 64 bytes: their
//     (b, out)                          bits, the half toward zero (65536
//                                       and up, infinities and NaNs give an
//                                       infinity), the rounded brain float
//   sub, mul, add (b, s)                each value minus, times, plus s, one
//                                       rounding each
//   abs_max (b)                         the largest magnitude, NaNs skipped,
//                                       from 0
//   first_with_magnitude (b, a)         the first value of magnitude a (a is
//                                       one of them)
//   range_with_zero (b, min, max)       the least and greatest of 0 and the
//                                       values, NaNs skipped
//   small_codes (b, top)                each value toward zero within
//                                       [-128, top]; a NaN gives a code whose
//                                       low five bits are 0
//   byte_codes (b)                      each v + 0.5 if v >= 0, else v - 0.5,
//                                       toward zero within [-128, 127]; a
//                                       NaN gives 0
//   store_codes (c, out)                the codes as 32 signed bytes
//   store_nibbles (c, out)              16 bytes: code j in the low nibble of
//                                       byte j, code j + 16 in the high one
//   high_bits (c)                       bit i: bit 4 of code i
#pragma once

#include <concepts>
#include <cstdint>

namespace kelvamoor {

template <class V>
concept BlockPrimitives = requires(const uint8_t* p, uint8_t* out, const typename V::Block& b,
                                   const typename V::Codes& c, float s, float& r, int top) {
    { V::load_f32(p) } -> std::same_as<typename V::Block>;
    { V::load_bf16(p) } -> std::same_as<typename V::Block>;
    { V::load_f16(p) } -> std::same_as<typename V::Block>;
    V::store_f32(b, out);
    V::store_f16(b, out);
    V::store_bf16(b, out);
    { V::sub(b, s) } -> std::same_as<typename V::Block>;
    { V::mul(b, s) } -> std::same_as<typename V::Block>;
    { V::add(b, s) } -> std::same_as<typename V::Block>;
    { V::abs_max(b) } -> std::same_as<float>;
    { V::first_with_magnitude(b, s) } -> std::same_as<float>;
    V::range_with_zero(b, r, r);
    { V::small_codes(b, top) } -> std::same_as<typename V::Codes>;
    { V::byte_codes(b) } -> std::same_as<typename V::Codes>;
    V::store_codes(c, out);
    V::store_nibbles(c, out);
    { V::high_bits(c) } -> std::same_as<uint32_t>;
};

}  // namespace kelvamoor

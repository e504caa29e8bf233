// What every vector level offers for code that runs one independent
// computation per lane (the super-block encoders run one group per lane):
// kWidth single-precision lanes (L::F), comparison masks (L::M) and the
// operations below, each giving in every lane exactly the result of the
// scalar expression beside it. The lanes hold no NaN where these are used,
// except that the comparisons and selects must not mind one.
//
//   load (p), store (p, a)        kWidth floats at p (any alignment)
//   splat (s)                     s in every lane
//   add, sub, mul, div (a, b)     a + b, a - b, a * b, a / b, one rounding
//   min (a, b)                    a < b ? a : b
//   max (a, b)                    a > b ? a : b
//   abs (a)                       a with its sign bit cleared
//   round_even (a)                nearest integer, ties to even, sign kept
//                                 (std::nearbyint)
//   gt, lt, le, ne (a, b)         a > b, a < b, a <= b, a != b
//   ordered (a)                   a == a
//   both (m, n), either (m, n)    m && n, m || n
//   select (m, a, b)              m ? a : b
//   store_bytes (p, a)            kWidth bytes at p: each lane, an integer
//                                 from 0 to 255, as a byte
//   transpose (rows)              kWidth vectors as a square: lane k of
//                                 rows[r] swaps with lane r of rows[k]
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace kelvamoor {

template <class L>
concept LanePrimitives = requires(const float* p, float* out, uint8_t* bytes, typename L::F a, typename L::F b,
                                  typename L::M m, float s) {
    { L::kWidth } -> std::convertible_to<size_t>;
    { L::load(p) } -> std::same_as<typename L::F>;
    L::store(out, a);
    { L::splat(s) } -> std::same_as<typename L::F>;
    { L::add(a, b) } -> std::same_as<typename L::F>;
    { L::sub(a, b) } -> std::same_as<typename L::F>;
    { L::mul(a, b) } -> std::same_as<typename L::F>;
    { L::div(a, b) } -> std::same_as<typename L::F>;
    { L::min(a, b) } -> std::same_as<typename L::F>;
    { L::max(a, b) } -> std::same_as<typename L::F>;
    { L::abs(a) } -> std::same_as<typename L::F>;
    { L::round_even(a) } -> std::same_as<typename L::F>;
    { L::gt(a, b) } -> std::same_as<typename L::M>;
    { L::lt(a, b) } -> std::same_as<typename L::M>;
    { L::le(a, b) } -> std::same_as<typename L::M>;
    { L::ne(a, b) } -> std::same_as<typename L::M>;
    { L::ordered(a) } -> std::same_as<typename L::M>;
    { L::both(m, m) } -> std::same_as<typename L::M>;
    { L::either(m, m) } -> std::same_as<typename L::M>;
    { L::select(m, a, b) } -> std::same_as<typename L::F>;
    L::store_bytes(bytes, a);
    L::transpose(&a);
};

}  // namespace kelvamoor

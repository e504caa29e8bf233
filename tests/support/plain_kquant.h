// The plain reference encoder of the super-block types, the yardstick of
// the real encoder's error (tests and bench_encoders): per group the
// minimum min(0, least value) and the scale (greatest - minimum) / (codes -
// 1), or for the types without a minimum the value of largest magnitude
// over the most negative code; the super-block scale d (and dmin) the
// largest group scale (minimum) over the largest scale code, rounded to a
// half; the group scales and minimums rounded to their codes; each value
// rounded to the nearest code. No search anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/types.h"

namespace ktest {

// Encodes n_blocks super-blocks of type t (Q2_K ... Q6_K) from 256 *
// n_blocks values.
void plain_superblocks(kelvamoor::GgmlType t, const float* x, size_t n_blocks, uint8_t* out);

}  // namespace ktest

// The scalar super-block encoders: the reference that every vector form
// reproduces byte for byte (the steps are described in kquant_search.h).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/types.h"

namespace kelvamoor {

// Each reads 256 * n_blocks values from x and writes n_blocks blocks of
// type t (Q2_K ... Q6_K) to out.
void quantize_superblocks(GgmlType t, const float* x, size_t n_blocks, uint8_t* out);

// The half nearest v (ties to even), limited to the largest finite half:
// how the super-block scales are stored.
uint16_t half_nearest_finite(float v);

// The single-precision operations both forms of the encoder are written
// in, for the scalar side. The vector primitives (simd/lane_primitives.h)
// follow the same rules lane by lane.
namespace kq {

inline float min(float a, float b) { return a < b ? a : b; }
inline float max(float a, float b) { return a > b ? a : b; }
inline float clamp(float v, float lo, float hi) { return min(max(v, lo), hi); }
// To nearest, ties to even, the sign kept (-0.25 gives -0).
inline float round_even(float v) { return std::nearbyint(v); }
// A NaN becomes 0 and an infinity the largest finite value of its sign.
inline float clean(float v) {
    v = v == v ? v : 0.0f;
    v = min(v, 0x1.fffffep127f);
    return max(v, -0x1.fffffep127f);
}

}  // namespace kq

}  // namespace kelvamoor

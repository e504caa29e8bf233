/*
 * Encodes each super-block by itself in two passes. The first derives a scale and a minimum for
 * every group and keeps the largest of each; the second expresses them as codes of the shared d
 * and dmin and rounds the values with the result. The fields gathered this way go to
 * pack_superblock, which writes the bytes.
 */
#include "support/plain_kquant.h"

#include <cmath>

#include "quantize/kquant_blocks.h"
#include "quantize/kquant_format.h"
#include "quantize/element_decode.h"

namespace ktest {

using namespace kelvamoor;

namespace {

// Clamps before rounding; the limits passed are whole numbers, so the result stays within them. In
// the default rounding mode ties go to even: 2.5 gives 2.
float nearest(float v, float lo, float hi) { return std::nearbyint(std::fmin(std::fmax(v, lo), hi)); }

void plain_one(const SuperBlockFormat& f, const float* x, uint8_t* out) {
    const size_t n = f.group_values;
    const float code_lo = static_cast<float>(f.code_min), code_hi = static_cast<float>(f.code_max);
    const float scale_lo = static_cast<float>(f.scale_min), scale_hi = static_cast<float>(f.scale_max);
    float s0[16], m0[16];
    float dmax = 0.0f, mmax = 0.0f;
    for (size_t g = 0; g < f.groups; ++g) {
        const float* xg = x + g * n;
        if (f.has_min) {
            // Starting at zero keeps the minimum from being positive, so m0 is never negative:
            // values from 2 to 5 get a minimum of 0.
            float lo = 0.0f, hi = xg[0];
            for (size_t i = 0; i < n; ++i) {
                lo = std::fmin(lo, xg[i]);
                hi = std::fmax(hi, xg[i]);
            }
            s0[g] = (hi - lo) / code_hi;
            m0[g] = -lo;
            mmax = std::fmax(mmax, m0[g]);
            dmax = std::fmax(dmax, s0[g]);
        } else {
            float amax = 0.0f, extreme = 0.0f;
            for (size_t i = 0; i < n; ++i) {
                if (std::fabs(xg[i]) > amax) {
                    amax = std::fabs(xg[i]);
                    extreme = xg[i];
                }
            }
            // The scale takes a sign that puts the extreme on the lowest code: with a code_min of
            // -4, an extreme of 8 gives -2, and 8 / -2 is -4.
            s0[g] = extreme / code_lo;
            m0[g] = 0.0f;
            dmax = std::fmax(dmax, std::fabs(s0[g]));
        }
    }
    SuperBlockFields fields;
    fields.d = half_nearest_finite(dmax / scale_hi);
    fields.dmin = f.has_min ? half_nearest_finite(mmax / scale_hi) : 0;
    // Read back from the halves, so that the codes below fit the scales that are stored, not the
    // unrounded ones.
    const float d = f16_to_f32(fields.d), dmin = f16_to_f32(fields.dmin);
    for (size_t g = 0; g < f.groups; ++g) {
        const float sc = d > 0.0f ? nearest(s0[g] / d, scale_lo, scale_hi) : 0.0f;
        const float mc = dmin > 0.0f ? nearest(m0[g] / dmin, 0.0f, scale_hi) : 0.0f;
        fields.scale[g] = static_cast<int16_t>(sc);
        fields.min[g] = static_cast<int16_t>(mc);
        const float scale = d * sc, min = dmin * mc;
        for (size_t i = 0; i < n; ++i) {
            // A zero scale would divide by zero; code 0 stands in for the whole group. The stored
            // code counts from code_min, so the lowest is 0.
            const float q = scale != 0.0f ? nearest((x[g * n + i] + min) / scale, code_lo, code_hi) : 0.0f;
            fields.code[g * n + i] = static_cast<uint8_t>(q - code_lo);
        }
    }
    pack_superblock(f.type, fields, out);
}

}  // namespace

void plain_superblocks(GgmlType t, const float* x, size_t n_blocks, uint8_t* out) {
    const SuperBlockFormat& f = superblock_format(t);
    for (size_t b = 0; b < n_blocks; ++b) plain_one(f, x + 256 * b, out + b * ggml_block_bytes(t));
}

}  // namespace ktest

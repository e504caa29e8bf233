// How the super-block encoders choose their fields, shared by the scalar
// reference (kquant_blocks.cpp) and the vector kernels (kquant_vector.h).
//
// One super-block is encoded in four steps:
//
//  1. Its values are cleaned (a NaN becomes 0, an infinity the largest
//     finite value of its sign) and multiplied by a power of two that brings
//     the largest magnitude into [1, 2): every later sum stays far from
//     overflow and underflow, and the result does not depend on the
//     magnitude of the weights.
//  2. Group fit, group by group: for each candidate grid (the group's
//     extreme mapped to one of a few code positions) the values are rounded
//     to codes and the scale (and offset, at most 0) refitted by least
//     squares; the candidate that leaves the least squared error wins,
//     followed by one more rounding and refit from the winner.
//  3. Super-block scales, per super-block: d (and dmin) from the largest
//     group scale (and offset), optionally moved along a short scan to
//     where the group scales fall closest to multiples of it (each group
//     weighted by its sum of squared codes), then stored as halves.
//  4. Group codes, group by group: the integer scale (and minimum) nearest
//     the group's fit and a few neighbours are tried, each with the values
//     rounded to codes under it, and the one with the least squared error
//     kept. Optionally d and dmin are then refitted by least squares to all
//     the codes, and step 4 repeated under the new halves, which are kept
//     when they lower the super-block's error.
//
// Steps 2 and 4 work on each group alone: the vector kernels run them with
// one group per lane and must do exactly the operations of the scalar
// reference, in the same order. Steps 1 (its scalar part) and 3 are the
// functions below, called by both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/types.h"
#include "quantize/kquant_format.h"

namespace kelvamoor {

// The search effort of one type.
struct KQuantSearch {
    // Step 2: the code position of the group's extreme in each candidate
    // grid. Types with a minimum map the range [min(0, least), greatest]
    // onto [0, position]; the others map the value of largest magnitude to
    // the position (negative positions flip the grid).
    std::span<const float> positions;
    // Step 4: integer scales (and minimums) tried on each side of the
    // nearest.
    int scale_radius;
    int min_radius;
    // Step 3: d (and then dmin) scaled by 1 + scan_step * k for k in
    // [scan_first, scan_first + scan_count); 0 for none, at most kMaxScan.
    int scan_count;
    int scan_first;
    float scan_step;
    // Step 4's least-squares refit of d and dmin, once.
    bool refit;
};

namespace kquant_detail {
inline constexpr float kQ2Positions[] = {2.0f, 2.3f, 2.6f, 2.9f, 3.2f, 3.5f, 3.8f};
inline constexpr float kQ3Positions[] = {-3.0f, 2.0f, -3.5f, 2.5f, -4.0f, 3.0f, -4.5f, 3.5f, -5.0f, 4.0f};
inline constexpr float kQ4Positions[] = {14.0f, 14.6f, 15.2f, 15.8f};
inline constexpr float kQ5Positions[] = {30.0f, 30.3f, 30.6f, 30.9f, 31.2f, 31.5f, 31.8f};
inline constexpr float kQ6Positions[] = {-28.5f, -29.375f, -30.25f, -31.125f, -32.0f};
}  // namespace kquant_detail

// Q4_K and Q6_K carry the common recipes and get the lighter searches.
constexpr KQuantSearch kquant_search(GgmlType t) {
    using namespace kquant_detail;
    switch (t) {
        case GgmlType::Q2_K: return {kQ2Positions, 1, 1, 16, -2, 0.01f, true};
        case GgmlType::Q3_K: return {kQ3Positions, 2, 0, 16, -2, 0.01f, false};
        case GgmlType::Q4_K: return {kQ4Positions, 1, 0, 0, 0, 0.0f, false};
        case GgmlType::Q5_K: return {kQ5Positions, 2, 1, 16, -2, 0.01f, true};
        default: return {kQ6Positions, 1, 0, 16, -2, 0.01f, false};
    }
}

// Whether step 2's candidate grid with this position keeps every value
// within the codes without clamping: the largest product of a value and
// the grid's reciprocal scale exceeds |position| by a few units in the last
// place at most, and rounds to a code when below code + 1/2. Both forms of
// the encoder leave out the clamp of such grids (it would change nothing).
constexpr bool grid_stays_in_codes(const SuperBlockFormat& f, float position) {
    constexpr float kMargin = 0.01f;
    if (f.has_min) return position < static_cast<float>(f.code_max) + 0.5f - kMargin;
    const float reach = position < 0.0f ? -position : position;
    const float limit = static_cast<float>(-f.code_min < f.code_max ? -f.code_min : f.code_max);
    return reach < limit + 0.5f - kMargin;
}

// A group whose range (or largest magnitude) is at most this, after step
// 1, is stored as its offset alone (or as zeros).
inline constexpr float kFlatGroup = 0x1p-40f;

// Step 1's factor for a super-block whose largest cleaned magnitude is
// amax: a power of two p with amax * p in [1, 2) where that is a normal
// number (1 for an all-zero block).
float superblock_normalizer(float amax);

// Step 2's results, one entry per group.
struct GroupFits {
    std::array<float, 16> scale{};   // the group's scale (signed without a minimum)
    std::array<float, 16> offset{};  // its offset, at most 0 (0 without a minimum)
    std::array<float, 16> sum_qq{};  // sum of squared codes of the winning grid
    std::array<float, 16> sum_q{};   // sum of its codes
};

// The stored super-block scales and their values after step 1's factor.
struct SuperScales {
    uint16_t d = 0;
    uint16_t dmin = 0;
    float d_value = 0.0f;     // half d widened, times the factor
    float dmin_value = 0.0f;  // likewise dmin
    float d_inverse = 0.0f;   // 1 / d_value, or 0
    float dmin_inverse = 0.0f;
};

// Step 3 for the groups of one super-block with factor p.
SuperScales choose_superblock_scales(const SuperBlockFormat& f, const KQuantSearch& k, const GroupFits& fits,
                                     float p);

// Step 3 in its parts, for the vector kernels, which run the scan with one
// candidate per lane:
//   d and dmin before the scan;
struct ScaleStart {
    float d;
    float dmin;
};
ScaleStart superblock_scale_start(const SuperBlockFormat& f, const GroupFits& fits);
//   the scan's factors, 1 + scan_step * i for the scan_count values of i
//   from scan_first;
inline constexpr size_t kMaxScan = 16;
constexpr std::array<float, kMaxScan> scan_factors(const KQuantSearch& k) {
    std::array<float, kMaxScan> factors{};
    for (int i = 0; i < k.scan_count && i < static_cast<int>(kMaxScan); ++i) {
        factors[static_cast<size_t>(i)] = 1.0f + k.scan_step * static_cast<float>(k.scan_first + i);
    }
    return factors;
}
//   how far the group scales (and offsets) lie from multiples of d (and
//   dmin), each group weighted by how its squared error grows with the
//   distance: the scan keeps the candidate where this is least;
float superblock_misfit(const SuperBlockFormat& f, const GroupFits& fits, float d, float dmin);
//   the first of the least of n values;
size_t first_least(const float* v, size_t n);
//   d and dmin stored as halves.
SuperScales store_superblock_scales(const SuperBlockFormat& f, float d, float dmin, float p);

// What step 4 keeps per group: its integer scale and minimum as floats,
// and the squared error under them.
struct GroupCodes {
    std::array<float, 16> scale{};
    std::array<float, 16> min{};
    std::array<float, 16> error{};
};

// Sums over a group's final codes q and values x, for the refit.
struct GroupSums {
    std::array<float, 16> sum_q{};
    std::array<float, 16> sum_qq{};
    std::array<float, 16> sum_qx{};
    std::array<float, 16> sum_x{};
};

// Step 4's refit: d and dmin that minimise the squared error of all the
// codes, stored as halves. False when the fit is degenerate or gives the
// same halves.
bool refit_superblock_scales(const SuperBlockFormat& f, const GroupCodes& codes, const GroupSums& sums, float p,
                             SuperScales& scales);

// The fits that centre a second round of step 4 on the codes kept so far.
GroupFits fits_from_codes(const SuperBlockFormat& f, const GroupCodes& codes, const SuperScales& scales);

// The super-block's squared error: the groups' errors summed in order.
float superblock_error(const SuperBlockFormat& f, const GroupCodes& codes);

// Stores the step 4 result: scales and minimums as the format's fields.
void set_group_fields(const SuperBlockFormat& f, const GroupCodes& codes, const SuperScales& scales,
                      SuperBlockFields& fields);

}  // namespace kelvamoor

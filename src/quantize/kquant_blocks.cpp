// The scalar super-block encoders and the per-super-block steps shared with
// the vector kernels. Every group-level loop here has a lane-by-lane twin in
// kquant_vector.h: same operations, same order, one rounding each.
#include "quantize/kquant_blocks.h"

#include <bit>
#include <limits>

#include "quantize/kquant_format.h"
#include "quantize/kquant_search.h"
#include "quantize/element_decode.h"

namespace kelvamoor {

// The sign is split off first and put back at the end, so the three ranges below can compare
// magnitudes as plain integers.
uint16_t half_nearest_finite(float v) {
    const uint32_t b = std::bit_cast<uint32_t>(v);
    const auto sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
    const uint32_t a = b & 0x7FFFFFFFu;
    // From 65520 up (and infinities, NaNs) the nearest half would be an
    // infinity: the largest finite one instead.
    if (a >= 0x477FF000u) return sign | 0x7BFFu;
    if (a >= 0x38800000u) {  // 2^-14 and up: a normal half
        // The 13 dropped bits round to nearest: 0xFFF carries for anything above half a step, and
        // the added low bit of the kept part makes an exact tie carry when that part is odd. A
        // carry may run into the exponent, which is the correct next half. Subtracting 112 << 23
        // changes the exponent bias: 1.0 is 0x3F800000 and ends as 0x3C00.
        const uint32_t rounded = a + 0xFFFu + ((a >> 13) & 1u);
        return static_cast<uint16_t>(sign | ((rounded - (112u << 23)) >> 13));
    }
    // A subnormal half: the value in units of 2^-24, rounded (exact below
    // 2^22, and 1024 units is the smallest normal half).
    const float units = std::bit_cast<float>(a) * 0x1p24f;
    // 1024 units give 0x0400, the pattern of the smallest normal half, so rounding up out of the
    // subnormals needs no case of its own.
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(kq::round_even(units)));
}

// Returns the power of two that brings amax into [1, 2): for 10 the exponent e is 3 and the result
// 0.125, which gives 1.25. Limiting e to -126..126 keeps 127 - e within 1..253, a valid normal
// exponent, so at the far ends of the range the scaled amax may fall outside [1, 2). A zero or NaN
// amax gives 1.
float superblock_normalizer(float amax) {
    if (!(amax > 0.0f)) return 1.0f;
    int e = static_cast<int>((std::bit_cast<uint32_t>(amax) >> 23) & 0xFFu) - 127;
    e = e < -126 ? -126 : e > 126 ? 126 : e;
    return std::bit_cast<float>(static_cast<uint32_t>(127 - e) << 23);
}

namespace {

// A super-block scale as the output can hold it. The searches work with value and inverse, so they
// measure errors against the rounded scale and not the ideal one.
struct StoredScale {
    uint16_t half;
    float value;    // widened, times the factor
    float inverse;  // of value, or 0
};

// v is in the units of the normalized values, the stored half in those of the input, hence the
// division by p and the multiplication after widening. Since p is a power of two, its reciprocal
// is exact. With p = 0.125 and v = 0.25 the half holds 2.0, value is 0.25 and inverse 4. A v too
// small for a half gives a value and an inverse of 0.
StoredScale store_scale(float v, float p) {
    const uint16_t h = half_nearest_finite(v * (1.0f / p));
    const float value = f16_to_f32(h) * p;
    return {h, value, value > 0.0f ? 1.0f / value : 0.0f};
}

// The integer multiple of d nearest s within [lo, hi].
inline float nearest_multiple(float s, float d_inverse, float lo, float hi) {
    // Clamping comes before rounding; the limits are whole numbers, so the result stays within
    // them.
    return kq::round_even(kq::clamp(s * d_inverse, lo, hi));
}

}  // namespace

// Estimates the squared error added when the fitted scales and offsets are replaced by multiples
// of d and dmin. It uses the sums of the fit and doesn't read the values again, which makes trying
// many factors cheap. For a scale of 0.7 and d = 0.25 the nearest multiple is 3, or 0.75, so ds is
// 0.05; with a sum_qq of 10 that group adds 0.025.
float superblock_misfit(const SuperBlockFormat& f, const GroupFits& fits, float d, float dmin) {
    const float top = static_cast<float>(f.scale_max);
    const float bottom = static_cast<float>(f.scale_min);
    const float n = static_cast<float>(f.group_values);
    const float d_inverse = d > 0.0f ? 1.0f / d : 0.0f;
    const float dmin_inverse = dmin > 0.0f ? 1.0f / dmin : 0.0f;
    float total = 0.0f;
    for (size_t g = 0; g < f.groups; ++g) {
        const float ds = nearest_multiple(fits.scale[g], d_inverse, bottom, top) * d - fits.scale[g];
        float v = fits.sum_qq[g] * ds * ds;
        if (f.has_min) {
            // The stored offset is -dmin * min; dm is its distance from the fit.
            const float dm = fits.offset[g] + nearest_multiple(-fits.offset[g], dmin_inverse, 0.0f, top) * dmin;
            // This expands the sum of (ds * q - dm)^2 over the group: the square of ds weighs with
            // sum_qq, the cross term with sum_q, and the square of dm with the number of values.
            v = v + 2.0f * fits.sum_q[g] * ds * -dm + n * dm * dm;
        }
        total += v;
    }
    return total;
}

// Index of the smallest of v; n must be at least 1. The strict comparison lets the earliest of
// equal values win: 3, 1, 1 gives 1.
size_t first_least(const float* v, size_t n) {
    size_t at = 0;
    float least = v[0];
    for (size_t i = 1; i < n; ++i) {
        // Without a branch: the candidates win in no predictable order.
        const bool less = v[i] < least;
        at = less ? i : at;
        least = less ? v[i] : least;
    }
    return at;
}

// First guess for d and dmin, before any scan. With a largest scale of 1.5 and a scale_max of 15,
// d is 0.1, and the largest scale gets the code 15.
ScaleStart superblock_scale_start(const SuperBlockFormat& f, const GroupFits& fits) {
    const float top = static_cast<float>(f.scale_max);
    // The largest scale must stay representable: as scale_max when
    // positive, as scale_min (below 0 for the signed scales) otherwise; the
    // largest minimum likewise. (Dividing the largest by a positive number
    // gives the largest quotient.)
    float largest = 0.0f, most_negative = 0.0f, largest_min = 0.0f;
    // The extremes start at 0, so a super-block whose scales are all 0 gives d = 0, and one
    // without negative offsets gives dmin = 0.
    for (size_t g = 0; g < f.groups; ++g) {
        largest = kq::max(fits.scale[g], largest);
        most_negative = kq::min(fits.scale[g], most_negative);
        largest_min = kq::max(-fits.offset[g], largest_min);
    }
    float d = largest / top;
    // Both quotients are at least 0, and the larger d fits both ends. With limits of -32 and 31,
    // scales from -0.64 to 0.31 ask for 0.02 and 0.01, and 0.02 is taken.
    if (f.scale_min < 0) d = kq::max(most_negative / static_cast<float>(f.scale_min), d);
    return {d, largest_min / top};
}

// For a type without minimums the three dmin fields stay 0; refit_superblock_scales relies on this
// when it compares the stored halves.
SuperScales store_superblock_scales(const SuperBlockFormat& f, float d, float dmin, float p) {
    const StoredScale sd = store_scale(d, p);
    SuperScales out{sd.half, 0, sd.value, 0.0f, sd.inverse, 0.0f};
    if (f.has_min) {
        const StoredScale sm = store_scale(dmin, p);
        out.dmin = sm.half;
        out.dmin_value = sm.value;
        out.dmin_inverse = sm.inverse;
    }
    return out;
}

SuperScales choose_superblock_scales(const SuperBlockFormat& f, const KQuantSearch& k, const GroupFits& fits,
                                     float p) {
    // Without a scan, or with d at 0, this start is stored as it is. The scan compares unrounded
    // candidates; rounding to a half happens once, at the end.
    auto [d, dmin] = superblock_scale_start(f, fits);
    if (k.scan_count > 0 && d > 0.0f) {
        // d first, then dmin given the chosen d.
        const auto factors = scan_factors(k);
        const auto count = static_cast<size_t>(k.scan_count);
        for (int pass = 0; pass < (f.has_min ? 2 : 1); ++pass) {
            // A dmin of 0 times a factor is still 0, so there is nothing to scan.
            if (pass == 1 && !(dmin > 0.0f)) break;
            // scan_count must not exceed kMaxScan, the size of this array.
            float misfit[kMaxScan];
            for (size_t i = 0; i < count; ++i) {
                misfit[i] = pass == 0 ? superblock_misfit(f, fits, d * factors[i], dmin)
                                      : superblock_misfit(f, fits, d, dmin * factors[i]);
            }
            const size_t best = first_least(misfit, count);
            if (pass == 0) {
                d = d * factors[best];
            } else {
                dmin = dmin * factors[best];
            }
        }
    }
    return store_superblock_scales(f, d, dmin, p);
}

// Solves for d and dmin anew with the codes held fixed. Returns true when at least one stored half
// changes; otherwise scales is left as it was and the caller can skip the second search.
bool refit_superblock_scales(const SuperBlockFormat& f, const GroupCodes& codes, const GroupSums& sums, float p,
                             SuperScales& scales) {
    // Least squares of x ~ d * (scale * q) - dmin * min over every value.
    double a11 = 0, a12 = 0, a22 = 0, b1 = 0, b2 = 0;
    const double n = static_cast<double>(f.group_values);
    for (size_t g = 0; g < f.groups; ++g) {
        const double sc = codes.scale[g];
        const double mn = codes.min[g];
        // The two unknowns have the regressors scale * q and -min, which gives the minus signs of
        // a12 and b2. Since scale and min are constant in a group, its sums are enough and no
        // value is read again.
        a11 += sc * sc * sums.sum_qq[g];
        a12 -= sc * mn * sums.sum_q[g];
        a22 += mn * mn * n;
        b1 += sc * sums.sum_qx[g];
        b2 -= mn * sums.sum_x[g];
    }
    double d = 0, dmin = 0;
    // The determinant is a difference of products that can be nearly equal, which is why these
    // sums are kept in double.
    const double det = a11 * a22 - a12 * a12;
    if (f.has_min && a22 > 0 && det > 0) {
        d = (b1 * a22 - a12 * b2) / det;
        dmin = (a11 * b2 - a12 * b1) / det;
    } else if (a11 > 0) {
        // When the min codes are all 0, a22 is 0 and nothing determines dmin, so it keeps its
        // value and d is fitted alone.
        d = b1 / a11;
        dmin = scales.dmin_value;
    } else {
        return false;
    }
    // Written as negations so that a NaN is refused too.
    if (!(d > 0) || !(dmin >= 0)) return false;
    const StoredScale sd = store_scale(static_cast<float>(d), p);
    const StoredScale sm = f.has_min ? store_scale(static_cast<float>(dmin), p) : StoredScale{0, 0.0f, 0.0f};
    if (sd.half == scales.d && sm.half == scales.dmin) return false;
    scales = {sd.half, sm.half, sd.value, sm.value, sd.inverse, sm.inverse};
    return true;
}

// Turns codes back into the scales and offsets they stand for, as centres for a second search
// under other super-block scales. A code of 7 under d = 0.1 gives 0.7; if the new d is 0.11, the
// search then starts at 6. The sums of the fit are not filled in, so the result must not go to
// superblock_misfit.
GroupFits fits_from_codes(const SuperBlockFormat& f, const GroupCodes& codes, const SuperScales& scales) {
    GroupFits fits;
    for (size_t g = 0; g < f.groups; ++g) {
        fits.scale[g] = scales.d_value * codes.scale[g];
        fits.offset[g] = -(scales.dmin_value * codes.min[g]);
    }
    return fits;
}

// Meaningful after a search that measured errors; the searches' shortcut without a refit writes 0
// instead.
float superblock_error(const SuperBlockFormat& f, const GroupCodes& codes) {
    float total = 0.0f;
    for (size_t g = 0; g < f.groups; ++g) total += codes.error[g];
    return total;
}

void set_group_fields(const SuperBlockFormat& f, const GroupCodes& codes, const SuperScales& scales,
                      SuperBlockFields& fields) {
    fields.d = scales.d;
    fields.dmin = scales.dmin;
    for (size_t g = 0; g < f.groups; ++g) {
        // The codes are whole numbers held as floats, so the casts drop nothing.
        fields.scale[g] = static_cast<int16_t>(codes.scale[g]);
        fields.min[g] = static_cast<int16_t>(codes.min[g]);
    }
}

namespace {

using kq::clamp;
using kq::max;
using kq::min;
using kq::round_even;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Least-squares scale s and offset m <= 0 of x ~ s * q + m, from the sums of
// a group's codes; returns how much of the sum of squares of x the fit
// explains (the larger, the smaller the error).
inline float fit_scale_offset(float n, float sx, float sq, float sqq, float sqx, float& s, float& m) {
    // det is 0 when all codes of the group are equal; slope and offset can't be told apart then,
    // and the fit goes through the origin.
    const float det = n * sqq - sq * sq;
    bool free = false;
    float s1 = 0.0f, m1 = 0.0f;
    if (det > 0.0f) {
        const float inverse = 1.0f / det;
        s1 = (n * sqx - sq * sx) * inverse;
        m1 = (sqq * sx - sq * sqx) * inverse;
        free = m1 <= 0.0f;
    }
    if (free) {
        s = s1;
        m = m1;
    } else {
        // The offset must not be positive. When the free solution breaks that, the best allowed
        // one lies on the limit m = 0, where s is sqx / sqq.
        s = sqq > 0.0f ? sqx / sqq : 0.0f;
        m = 0.0f;
    }
    s = max(s, 0.0f);
    const float ts = 2.0f * s;
    const float tm = 2.0f * m;
    // e is the sum of x^2 less the squared error of the fit. For x = -1, 0, 1, 2 with codes 0 to
    // 3, s is 1, m is -1 and e is 6, the whole sum of squares. The sum of x^2 itself is the same
    // for all candidates of a group, so it needn't be computed.
    float e = ts * sqx + tm * sx;
    e = e - (s * s) * sqq;
    e = e - (ts * m) * sq;
    e = e - (n * m) * m;
    return e;
}

// Step 2 for a group with a minimum.
void fit_group_with_min(const float* x, const SuperBlockFormat& f, const KQuantSearch& k, GroupFits& fits, size_t g) {
    const size_t n = f.group_values;
    const float top = static_cast<float>(f.code_max);
    // lo starts at 0, not x[0], because the offset can't be positive: a group from 1 to 4 gets the
    // range 0 to 4. hi starts at x[0], so it may stay negative, and a group from -3 to -1 has a
    // range of 2.
    float lo = 0.0f, hi = x[0], sx = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        lo = min(x[i], lo);
        hi = max(x[i], hi);
        sx = sx + x[i];
    }
    const float range = hi - lo;
    if (!(range > kFlatGroup)) {
        // A flat group is carried by its offset alone. Its zero sums keep its scale from weighing
        // in superblock_misfit, while the offset still counts.
        fits.scale[g] = 0.0f;
        fits.offset[g] = lo;
        fits.sum_qq[g] = 0.0f;
        fits.sum_q[g] = 0.0f;
        return;
    }
    const float fn = static_cast<float>(n);
    float best = kNegInf, bs = 0.0f, bm = 0.0f, bqq = 0.0f, bq = 0.0f;
    for (const float position : k.positions) {
        // The largest value lands on position: with a range of 2 and a position of 15, is equals
        // 7.5.
        const float is = position / range;
        const bool stays = grid_stays_in_codes(f, position);
        float sq = 0.0f, sqq = 0.0f, sqx = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            const float v = (x[i] - lo) * is;
            // No lower limit is needed, as x[i] - lo is at least 0; the upper one is left out for
            // positions whose grid stays within the codes.
            const float q = round_even(stays ? v : min(v, top));
            sq = sq + q;
            sqq = sqq + q * q;
            sqx = sqx + q * x[i];
        }
        float s, m;
        const float e = fit_scale_offset(fn, sx, sq, sqq, sqx, s, m);
        if (e > best) {
            best = e;
            bs = s;
            bm = m;
            bqq = sqq;
            bq = sq;
        }
    }
    // One more rounding under the winner, and its refit.
    if (bs > 0.0f) {
        // Here the fitted scale and offset set the grid instead of the raw range. bm can lie above
        // the smallest value, so both limits are needed. The new codes replace the winner only if
        // their own fit explains more.
        const float is = 1.0f / bs;
        float sq = 0.0f, sqq = 0.0f, sqx = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            const float q = round_even(clamp((x[i] - bm) * is, 0.0f, top));
            sq = sq + q;
            sqq = sqq + q * q;
            sqx = sqx + q * x[i];
        }
        float s, m;
        const float e = fit_scale_offset(fn, sx, sq, sqq, sqx, s, m);
        if (e > best) {
            bs = s;
            bm = m;
            bqq = sqq;
            bq = sq;
        }
    }
    fits.scale[g] = bs;
    fits.offset[g] = bm;
    fits.sum_qq[g] = bqq;
    fits.sum_q[g] = bq;
}

// Step 2 for a group without a minimum.
void fit_group_symmetric(const float* x, const SuperBlockFormat& f, const KQuantSearch& k, GroupFits& fits,
                         size_t g) {
    const size_t n = f.group_values;
    const float bottom = static_cast<float>(f.code_min);
    const float top = static_cast<float>(f.code_max);
    // extreme keeps the sign of the value with the largest magnitude; among equal magnitudes the
    // first one counts.
    float amax = 0.0f, extreme = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float a = std::fabs(x[i]);
        if (a > amax) {
            amax = a;
            extreme = x[i];
        }
    }
    fits.offset[g] = 0.0f;
    fits.sum_q[g] = 0.0f;
    if (!(amax > kFlatGroup)) {
        fits.scale[g] = 0.0f;
        fits.sum_qq[g] = 0.0f;
        return;
    }
    // The winner so far explains sqx^2 / sqq of the sum of squares; the
    // ratios are compared by cross-multiplying. Until a grid explains
    // anything, the winner is a scale of 0.
    float bsx = 0.0f, bqq = 1.0f;
    auto evaluate = [&](float is, bool stays) {
        float sqq = 0.0f, sqx = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            const float v = x[i] * is;
            const float q = round_even(stays ? v : clamp(v, bottom, top));
            sqq = sqq + q * q;
            sqx = sqx + q * x[i];
        }
        // Codes that are all 0 have an sqq of 0 and are refused, so bqq stays positive and can be
        // divided by below.
        if (sqq > 0.0f && (sqx * sqx) * bqq > (bsx * bsx) * sqq) {
            bsx = sqx;
            bqq = sqq;
        }
    };
    // Dividing by the signed extreme lets the scale turn negative. With a position of 4, the
    // values -2 and 1 become the codes 4 and -2, and the scale is -10 / 20 = -0.5.
    for (const float position : k.positions) evaluate(position / extreme, grid_stays_in_codes(f, position));
    float bs = bsx / bqq;
    if (bs != 0.0f) {
        // Nothing guarantees that the refitted scale keeps the codes in range, so this pass
        // clamps. evaluate keeps the old winner unless the new one is better, hence bs is computed
        // again.
        evaluate(1.0f / bs, false);
        bs = bsx / bqq;
    }
    // Undoes the starting value of 1, so that a group with a scale of 0 has no weight in
    // superblock_misfit.
    if (bs == 0.0f) bqq = 0.0f;
    fits.scale[g] = bs;
    fits.sum_qq[g] = bqq;
}

// Step 4's search for one group with a minimum: the integer scale and
// minimum with the least squared error, and that error.
void search_group_with_min(const float* x, const SuperBlockFormat& f, const KQuantSearch& k, const GroupFits& fits,
                           const SuperScales& ss, GroupCodes& codes, size_t g) {
    const size_t n = f.group_values;
    const float top = static_cast<float>(f.code_max);
    const float scale_top = static_cast<float>(f.scale_max);
    // The codes nearest the fit, as the centre of the search; both are clamped, so the centre
    // itself is a valid candidate.
    const float c0 = round_even(clamp(fits.scale[g] * ss.d_inverse, 0.0f, scale_top));
    const float m0 = round_even(clamp(-fits.offset[g] * ss.dmin_inverse, 0.0f, scale_top));
    if (k.scale_radius == 0 && k.min_radius == 0 && !k.refit) {
        // Nothing to choose from, and no refit to compare errors.
        codes.scale[g] = c0;
        codes.min[g] = m0;
        codes.error[g] = 0.0f;
        return;
    }
    float best = kInf, bc = c0, bm = m0;
    for (int a = -k.scale_radius; a <= k.scale_radius; ++a) {
        for (int b = -k.min_radius; b <= k.min_radius; ++b) {
            const float c = c0 + static_cast<float>(a);
            const float mm = m0 + static_cast<float>(b);
            // Neighbours outside the code range are skipped: with c0 = 15, a radius of 1 and a
            // limit of 15, the scale codes 14 and 15 are tried.
            if (c < 0.0f || c > scale_top || mm < 0.0f || mm > scale_top) continue;
            const float scale = ss.d_value * c;
            const float mn = ss.dmin_value * mm;
            // A scale of 0 makes all codes 0, and the error is then that of the minimum alone.
            const float is = scale > 0.0f ? 1.0f / scale : 0.0f;
            float err = 0.0f;
            for (size_t i = 0; i < n; ++i) {
                // Adding the minimum to the value once lets r equal the decoded value less x[i].
                const float xm = x[i] + mn;
                const float q = round_even(clamp(xm * is, 0.0f, top));
                const float r = scale * q - xm;
                err = err + r * r;
            }
            // Ties go to the candidate tried first, the one with the lower codes, so the loop
            // order affects the output bytes.
            if (err < best) {
                best = err;
                bc = c;
                bm = mm;
            }
        }
    }
    codes.scale[g] = bc;
    codes.min[g] = bm;
    codes.error[g] = best;
}

// The search for a group without a minimum: one loop over the neighbours of the nearest scale
// code. The min code is set to 0 because the refit and set_group_fields read it for these types as
// well.
void search_group_symmetric(const float* x, const SuperBlockFormat& f, const KQuantSearch& k, const GroupFits& fits,
                            const SuperScales& ss, GroupCodes& codes, size_t g) {
    const size_t n = f.group_values;
    const float bottom = static_cast<float>(f.code_min);
    const float top = static_cast<float>(f.code_max);
    const float scale_bottom = static_cast<float>(f.scale_min);
    const float scale_top = static_cast<float>(f.scale_max);
    const float c0 = round_even(clamp(fits.scale[g] * ss.d_inverse, scale_bottom, scale_top));
    if (k.scale_radius == 0 && !k.refit) {
        codes.scale[g] = c0;
        codes.min[g] = 0.0f;
        codes.error[g] = 0.0f;
        return;
    }
    float best = kInf, bc = c0;
    for (int a = -k.scale_radius; a <= k.scale_radius; ++a) {
        const float c = c0 + static_cast<float>(a);
        if (c < scale_bottom || c > scale_top) continue;
        const float scale = ss.d_value * c;
        // Tested against 0 and not for being positive, since signed scale codes give negative
        // scales.
        const float is = scale != 0.0f ? 1.0f / scale : 0.0f;
        float err = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            const float q = round_even(clamp(x[i] * is, bottom, top));
            const float r = scale * q - x[i];
            err = err + r * r;
        }
        if (err < best) {
            best = err;
            bc = c;
        }
    }
    codes.scale[g] = bc;
    codes.min[g] = 0.0f;
    codes.error[g] = best;
}

// The codes of one group under its chosen scale (and minimum), as stored
// codes, with the sums the refit needs.
void write_group_codes(const float* x, const SuperBlockFormat& f, const GroupCodes& codes, const SuperScales& ss,
                       size_t g, uint8_t* stored, GroupSums& sums) {
    const size_t n = f.group_values;
    const float bottom = static_cast<float>(f.code_min);
    const float top = static_cast<float>(f.code_max);
    const float scale = ss.d_value * codes.scale[g];
    float sq = 0.0f, sqq = 0.0f, sqx = 0.0f, sx = 0.0f;
    if (f.has_min) {
        const float mn = ss.dmin_value * codes.min[g];
        const float is = scale > 0.0f ? 1.0f / scale : 0.0f;
        for (size_t i = 0; i < n; ++i) {
            const float q = round_even(clamp((x[i] + mn) * is, 0.0f, top));
            stored[i] = static_cast<uint8_t>(q);
            // The sums take q itself, not the stored form, because the refit models x as a
            // multiple of q.
            sq = sq + q;
            sqq = sqq + q * q;
            sqx = sqx + q * x[i];
            sx = sx + x[i];
        }
    } else {
        const float is = scale != 0.0f ? 1.0f / scale : 0.0f;
        for (size_t i = 0; i < n; ++i) {
            const float q = round_even(clamp(x[i] * is, bottom, top));
            // Stored codes count from 0: with a bottom of -16, a q of -3 is stored as 13.
            stored[i] = static_cast<uint8_t>(q - bottom);
            sq = sq + q;
            sqq = sqq + q * q;
            sqx = sqx + q * x[i];
            sx = sx + x[i];
        }
    }
    sums.sum_q[g] = sq;
    sums.sum_qq[g] = sqq;
    sums.sum_qx[g] = sqx;
    sums.sum_x[g] = sx;
}

// Encodes one super-block: normalize, fit the groups one by one, choose the shared scales, search
// the group codes, optionally refit the shared scales and search again, then pack. The group codes
// depend on the shared scales and the value codes on both, so the order can't change.
void quantize_one(const SuperBlockFormat& f, const KQuantSearch& k, const float* in, uint8_t* out) {
    // Step 1.
    float x[kSuperBlockValues];
    float amax = 0.0f;
    for (size_t e = 0; e < kSuperBlockValues; ++e) {
        // Cleaning comes before the maximum is taken, so amax is finite and a stray NaN or
        // infinity can't spoil the normalizer.
        x[e] = kq::clean(in[e]);
        amax = max(std::fabs(x[e]), amax);
    }
    const float p = superblock_normalizer(amax);
    // From here on all values and scales are in normalized units; store_scale undoes p for the
    // halves that are stored.
    for (float& v : x) v = v * p;

    // Step 2.
    const size_t n = f.group_values;
    GroupFits fits;
    for (size_t g = 0; g < f.groups; ++g) {
        if (f.has_min) {
            fit_group_with_min(x + g * n, f, k, fits, g);
        } else {
            fit_group_symmetric(x + g * n, f, k, fits, g);
        }
    }

    // Steps 3 and 4.
    SuperScales ss = choose_superblock_scales(f, k, fits, p);
    auto search = [&](const GroupFits& centres, const SuperScales& scales, GroupCodes& codes) {
        for (size_t g = 0; g < f.groups; ++g) {
            if (f.has_min) {
                search_group_with_min(x + g * n, f, k, centres, scales, codes, g);
            } else {
                search_group_symmetric(x + g * n, f, k, centres, scales, codes, g);
            }
        }
    };
    GroupCodes codes;
    search(fits, ss, codes);
    SuperBlockFields fields;
    GroupSums sums;
    if (k.refit) {
        // This pass is run for its sums; the codes it writes are overwritten by the final pass
        // below.
        for (size_t g = 0; g < f.groups; ++g) write_group_codes(x + g * n, f, codes, ss, g, fields.code.data() + g * n, sums);
        SuperScales refit = ss;
        if (refit_superblock_scales(f, codes, sums, p, refit)) {
            GroupCodes again;
            // The centres come from the old ss, because the codes are multiples of its d and dmin;
            // the search itself uses the refitted scales.
            search(fits_from_codes(f, codes, ss), refit, again);
            // The refit assumed fixed codes and unrounded scales, so it may turn out no better
            // once stored. On a tie the first result stays.
            if (superblock_error(f, again) < superblock_error(f, codes)) {
                ss = refit;
                codes = again;
            }
        }
    }
    // Run after the choice above, so that the value codes match the scales that are packed.
    for (size_t g = 0; g < f.groups; ++g) write_group_codes(x + g * n, f, codes, ss, g, fields.code.data() + g * n, sums);
    set_group_fields(f, codes, ss, fields);
    pack_superblock(f.type, fields, out);
}

}  // namespace

// For a type that isn't a super-block type nothing is written to out. Blocks share no state, so a
// tensor may be split at any multiple of kSuperBlockValues without changing the bytes.
void quantize_superblocks(GgmlType t, const float* x, size_t n_blocks, uint8_t* out) {
    if (!is_superblock_type(t)) return;
    const SuperBlockFormat& f = superblock_format(t);
    const KQuantSearch k = kquant_search(t);
    const size_t bytes = ggml_block_bytes(t);
    for (size_t b = 0; b < n_blocks; ++b) quantize_one(f, k, x + b * kSuperBlockValues, out + b * bytes);
}

}  // namespace kelvamoor

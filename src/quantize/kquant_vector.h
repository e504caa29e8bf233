// The super-block encoders over the lane primitives of a level
// (simd/lane_primitives.h), one group per lane: the values of a batch of
// super-blocks are laid out value index by lane, so that every per-group
// sum runs down one lane in the order the scalar reference adds it. Steps 2
// and 4 (kquant_search.h) follow kquant_blocks.cpp operation by operation;
// steps 1 and 3 call the same per-super-block functions.
//
// Included by vector_kernels.h inside its anonymous namespace, with
// KELVAMOOR_VECTOR_TARGET defined.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "quantize/kquant_blocks.h"
#include "quantize/kquant_format.h"
#include "quantize/kquant_search.h"
#include "simd/lane_primitives.h"

namespace kelvamoor {
namespace {

// Encodes float super-blocks of type T into packed block bytes, with one group per vector lane.
// encode drives each batch: it loads and normalises the values, transposes them so that a lane
// runs down one group, fits the groups, chooses the super-block scales, searches the integer
// scales and writes the codes. The stages communicate through the arrays of one Batch, so their
// order matters: each reads per-lane arrays that an earlier one filled. Types with refit set go
// through the search a second time before the final codes are written. Type differences are
// settled at compile time from kFormat and kSearch.
template <class L, GgmlType T>
struct KQuantKernel {
    using F = typename L::F;
    using M = typename L::M;

    static constexpr SuperBlockFormat kFormat = superblock_format(T);
    static constexpr KQuantSearch kSearch = kquant_search(T);
    static constexpr size_t W = L::kWidth;
    static constexpr size_t G = kFormat.groups;
    static constexpr size_t N = kFormat.group_values;
    // Super-blocks per batch: enough groups to fill the lanes.
    static constexpr size_t B = G >= W ? 1 : W / G;
    // With 16 lanes and the 8 groups of Q4_K, B is 2 and one vector covers two super-blocks. With
    // 8 lanes and the 16 groups of Q6_K, B is 1 and the 16 lanes take two vectors, which is why
    // the stages loop over lanes in steps of W.
    static constexpr size_t kLanes = B * G;
    static_assert(kLanes % W == 0);
    static_assert(N % W == 0, "groups are transposed W values at a time");

    // The values and per-lane state of one batch.
    struct Batch {
        alignas(64) float v[B][kSuperBlockValues];  // the cleaned, scaled values of each super-block
        // Consecutive values of one group are kLanes floats apart, so a pointer to x + first steps
        // through W groups at once when advanced by kLanes.
        alignas(64) float x[N * kLanes];            // value i of lane g at x[i * kLanes + g]
        // Results of fit_groups, in normalised units. Offsets are at most 0. refit later replaces
        // scale and offset with new search centres, but leaves the sums alone.
        alignas(64) float scale[kLanes], offset[kLanes], sum_qq[kLanes], sum_q[kLanes];
        // Copies of the super-block's scales, repeated for each of its groups so that they load as
        // vectors. Only set_scales writes them, together with scales[j].
        alignas(64) float d[kLanes], dmin[kLanes], d_inv[kLanes], dmin_inv[kLanes];
        // The integer choices of search_groups, held as floats, and the squared error each group
        // has under them.
        alignas(64) float code_scale[kLanes], code_min[kLanes], error[kLanes];
        // Filled by write_codes only for types with refit set, and read only by refit.
        alignas(64) float q_sum[kLanes], qq_sum[kLanes], qx_sum[kLanes], x_sum[kLanes];
        float p[B];
        SuperScales scales[B];
        SuperBlockFields fields[B];
    };

    KELVAMOOR_VECTOR_TARGET static F c(float v) { return L::splat(v); }

    // Step 1 for super-block j of the batch: clean and scale by the power of
    // two.
    KELVAMOOR_VECTOR_TARGET static void load_superblock(const float* in, size_t j, Batch& b) {
        float* v = b.v[j];
        F amax = c(0.0f);
        for (size_t e = 0; e < kSuperBlockValues; e += W) {
            F x = L::load(in + e);
            // NaNs are replaced before the clamps and the running maximum, so that those see
            // ordered numbers only and their handling of NaN cannot matter.
            x = L::select(L::ordered(x), x, c(0.0f));
            // The two bounds are the largest finite floats, so finite values pass unchanged and
            // only infinities are altered.
            x = L::min(x, c(0x1.fffffep127f));
            x = L::max(x, c(-0x1.fffffep127f));
            L::store(v + e, x);
            amax = L::max(L::abs(x), amax);
        }
        // The vector maximum is reduced to one scalar because the factor belongs to the whole
        // super-block. Scaling therefore needs a second pass: the factor is unknown until all 256
        // values have been seen.
        alignas(64) float lanes[W];
        L::store(lanes, amax);
        float a = 0.0f;
        for (float l : lanes) a = kq::max(l, a);
        const float p = superblock_normalizer(a);
        b.p[j] = p;
        for (size_t e = 0; e < kSuperBlockValues; e += W) L::store(v + e, L::mul(L::load(v + e), c(p)));
    }

    // Fills the unused places of a short last batch. Zeros make flat groups with scale 0, so the
    // vector stages can run over all lanes on defined values, and encode does not pack the result.
    KELVAMOOR_VECTOR_TARGET static void clear_superblock(size_t j, Batch& b) {
        b.p[j] = 1.0f;
        for (size_t e = 0; e < kSuperBlockValues; e += W) L::store(b.v[j] + e, c(0.0f));
    }

    // Where lane l's group starts among the natural values of its
    // super-block.
    static size_t group_at(size_t l) { return l % G * N; }

    // The values laid out by value index: W lanes by W values at a time.
    KELVAMOOR_VECTOR_TARGET static void transpose_values(Batch& b) {
        for (size_t first = 0; first < kLanes; first += W) {
            for (size_t i0 = 0; i0 < N; i0 += W) {
                F rows[W];
                // Row r takes W consecutive values of the group in lane first + r, and after the
                // transpose row k holds value i0 + k of W different groups. For Q4_K with 16
                // lanes, lane 11 belongs to super-block 11 / 8 = 1 and starts at value 11 % 8 * 32
                // = 96.
                for (size_t r = 0; r < W; ++r) rows[r] = L::load(b.v[(first + r) / G] + group_at(first + r) + i0);
                L::transpose(rows);
                for (size_t k = 0; k < W; ++k) L::store(b.x + (i0 + k) * kLanes + first, rows[k]);
            }
        }
    }

    // fit_scale_offset of kquant_blocks.cpp.
    KELVAMOOR_VECTOR_TARGET static F fit_scale_offset(F n, F sx, F sq, F sqq, F sqx, F& s, F& m) {
        // Fits x as s * q + m from sums alone and returns how much the squared error drops
        // compared with storing zeros, so larger is better and the sum of squared x is not needed.
        // For values -1 and 1 with codes 0 and 2, det is 2 * 4 - 2 * 2 = 4, s is 1, m is -1 and
        // the gain is 2, which equals the sum of squares: the fit is exact.
        const F zero = c(0.0f), one = c(1.0f);
        const F det = L::sub(L::mul(n, sqq), L::mul(sq, sq));
        const M pos_det = L::gt(det, zero);
        // Both sides of a select are computed in each lane, so divisors that may be zero are
        // replaced by 1 first. det is zero when all codes of the group are equal.
        const F safe_det = L::select(pos_det, det, one);
        const F inverse = L::div(one, safe_det);
        const F s1 = L::mul(L::sub(L::mul(n, sqx), L::mul(sq, sx)), inverse);
        const F m1 = L::mul(L::sub(L::mul(sqq, sx), L::mul(sq, sqx)), inverse);
        // The joint fit counts only where its offset is at most 0, since the format stores a
        // minimum that is subtracted. Elsewhere the offset is fixed at 0 and the scale refitted
        // through the origin as sqx / sqq.
        const M free = L::both(pos_det, L::le(m1, zero));
        const M pos_sqq = L::gt(sqq, zero);
        const F s0 = L::select(pos_sqq, L::div(sqx, L::select(pos_sqq, sqq, one)), zero);
        s = L::max(L::select(free, s1, s0), zero);
        m = L::select(free, m1, zero);
        // The gain is 2s * sqx + 2m * sx - s * s * sqq - 2sm * sq - n * m * m, evaluated term by
        // term. Regrouping the operations could change the rounding and with it the winner, so the
        // order has to match the scalar code.
        const F ts = L::mul(c(2.0f), s);
        const F tm = L::mul(c(2.0f), m);
        F e = L::add(L::mul(ts, sqx), L::mul(tm, sx));
        e = L::sub(e, L::mul(L::mul(s, s), sqq));
        e = L::sub(e, L::mul(L::mul(ts, m), sq));
        e = L::sub(e, L::mul(L::mul(n, m), m));
        return e;
    }

    // Candidates are evaluated kBlock at a time in one pass over the
    // values, each with its own sums, so that the additions of different
    // candidates overlap; the winners are then taken in candidate order.
    static constexpr size_t kBlock = 4;

    // Step 2 for candidate grids [k, k + P) of groups with a minimum.
    template <size_t P, size_t K0>
    KELVAMOOR_VECTOR_TARGET static void fit_block_with_min(const float* xs, F lo, F range, M valid, F sx, F& best,
                                                           F& bs, F& bm, F& bqq, F& bq) {
        constexpr size_t k = K0;
        const F zero = c(0.0f);
        const F top = c(static_cast<float>(kFormat.code_max));
        F is[P], sq[P], sqq[P], sqx[P];
        for (size_t p = 0; p < P; ++p) {
            // Reciprocal scale that sends the top of the range to the candidate position. Flat
            // lanes get 0, so their codes are all 0 and no division result from a tiny range is
            // used.
            is[p] = L::select(valid, L::div(c(kSearch.positions[k + p]), range), zero);
            sq[p] = sqq[p] = sqx[p] = zero;
        }
        for (size_t i = 0; i < N; ++i) {
            const F x = L::load(xs + i * kLanes);
            const F shifted = L::sub(x, lo);
            for (size_t p = 0; p < P; ++p) {
                // A clamp that cannot act is left out (grid_stays_in_codes).
                const F v = L::mul(shifted, is[p]);
                // No lower clamp is needed, because lo is at most x and the product is not
                // negative. For Q4_K the positions 14, 14.6 and 15.2 stay below 15.49 and skip the
                // upper clamp, while 15.8 would round to 16 and needs it.
                const F q = L::round_even(stays(K0 + p) ? v : L::min(v, top));
                sq[p] = L::add(sq[p], q);
                sqq[p] = L::add(sqq[p], L::mul(q, q));
                sqx[p] = L::add(sqx[p], L::mul(q, x));
            }
        }
        const F n = c(static_cast<float>(N));
        for (size_t p = 0; p < P; ++p) {
            F s, m;
            const F e = fit_scale_offset(n, sx, sq[p], sqq[p], sqx[p], s, m);
            // The comparison is strict, so of equally good candidates the earliest in the
            // positions table wins. Reordering that table can change the output.
            const M better = L::gt(e, best);
            best = L::select(better, e, best);
            bs = L::select(better, s, bs);
            bm = L::select(better, m, bm);
            bqq = L::select(better, sqq[p], bqq);
            bq = L::select(better, sq[p], bq);
        }
    }

    // Step 2 for candidate grids [k, k + P) of groups without a minimum.
    template <size_t P, size_t K0>
    KELVAMOOR_VECTOR_TARGET static void fit_block_symmetric(const float* xs, F extreme, M valid, F& bsx, F& bqq) {
        const F zero = c(0.0f);
        F is[P];
        for (size_t p = 0; p < P; ++p) is[p] = L::select(valid, L::div(c(kSearch.positions[K0 + p]), extreme), zero);
        // The clamps are dropped for a block only if all of its grids stay in range. For Q6_K the
        // limit is 31.49, so the first four positions run without clamps, and -32, alone in the
        // last block, keeps them because a value opposite in sign to the extreme could reach code
        // 32.
        constexpr bool kStays = [] {
            for (size_t p = 0; p < P; ++p) {
                if (!stays(K0 + p)) return false;
            }
            return true;
        }();
        evaluate_symmetric<P, kStays>(xs, is, valid, bsx, bqq);
    }

    static constexpr bool stays(size_t k) { return grid_stays_in_codes(kFormat, kSearch.positions[k]); }

    // Candidate grids x * is[p] of groups without a minimum: the sums of
    // their codes kept in order where allowed and explaining more (compared
    // by cross-multiplying, as the scalar code does).
    // Without kStays each code is clamped; with it no grid can leave the
    // codes and the clamps are left out.
    template <size_t P, bool kStays>
    KELVAMOOR_VECTOR_TARGET static void evaluate_symmetric(const float* xs, const F* is, M allowed, F& bsx, F& bqq) {
        const F zero = c(0.0f);
        const F bottom = c(static_cast<float>(kFormat.code_min));
        const F top = c(static_cast<float>(kFormat.code_max));
        F sqq[P], sqx[P];
        for (size_t p = 0; p < P; ++p) sqq[p] = sqx[p] = zero;
        for (size_t i = 0; i < N; ++i) {
            const F x = L::load(xs + i * kLanes);
            for (size_t p = 0; p < P; ++p) {
                const F v = L::mul(x, is[p]);
                const F q = L::round_even(kStays ? v : L::min(L::max(v, bottom), top));
                sqq[p] = L::add(sqq[p], L::mul(q, q));
                sqx[p] = L::add(sqx[p], L::mul(q, x));
            }
        }
        for (size_t p = 0; p < P; ++p) {
            // Compares sqx * sqx / sqq with the best so far without dividing, which is valid
            // because both denominators are positive. With sqx 6 and sqq 10 against a best of 4
            // and 5, 36 * 5 = 180 exceeds 16 * 10 = 160, so the candidate wins, as 3.6 against
            // 3.2.
            const F lhs = L::mul(L::mul(sqx[p], sqx[p]), bqq);
            const F rhs = L::mul(L::mul(bsx, bsx), sqq[p]);
            // A grid whose codes are all 0 has sqq 0 and is refused, which keeps bqq positive for
            // the callers' division.
            const M better = L::both(allowed, L::both(L::gt(sqq[p], zero), L::gt(lhs, rhs)));
            bsx = L::select(better, sqx[p], bsx);
            bqq = L::select(better, sqq[p], bqq);
        }
    }

    // Calls block<P, K0>() for the blocks [K0, K0 + P) of kBlock candidates
    // (the last one shorter) that cover [0, Count), in order.
    template <size_t Count, class Block>
    KELVAMOOR_VECTOR_TARGET static void in_blocks(Block&& block) {
        // The comma fold runs the blocks from left to right, so winners are taken in candidate
        // order. The ten positions of Q3_K give sizes 4, 4 and 2 starting at 0, 4 and 8.
        [&]<size_t... b>(std::index_sequence<b...>) KELVAMOOR_VECTOR_TARGET {
            (block.template operator()<std::min(kBlock, Count - b * kBlock), b * kBlock>(), ...);
        }(std::make_index_sequence<(Count + kBlock - 1) / kBlock>{});
    }

    // Step 2 for the W groups from lane `first`.
    KELVAMOOR_VECTOR_TARGET static void fit_groups(Batch& b, size_t first) {
        const float* xs = b.x + first;
        const F zero = c(0.0f);
        const F top = c(static_cast<float>(kFormat.code_max));
        constexpr size_t K = kSearch.positions.size();
        if constexpr (kFormat.has_min) {
            // lo starts at 0, not at the first value, so a group of positive values gets a range
            // that begins at 0 and an offset that needs no positive part. hi starts at the first
            // value and may end up negative.
            F lo = zero, hi = L::load(xs), sx = zero;
            for (size_t i = 0; i < N; ++i) {
                const F x = L::load(xs + i * kLanes);
                lo = L::min(x, lo);
                hi = L::max(x, hi);
                sx = L::add(sx, x);
            }
            const F range = L::sub(hi, lo);
            const M valid = L::gt(range, c(kFlatGroup));
            // Starting from minus infinity lets the first candidate win even if its gain is 0.
            // Flat lanes pass through the same arithmetic, and the final selects discard what they
            // produce.
            F best = c(-std::numeric_limits<float>::infinity());
            F bs = zero, bm = zero, bqq = zero, bq = zero;
            in_blocks<K>([&]<size_t P, size_t K0>() KELVAMOOR_VECTOR_TARGET {
                fit_block_with_min<P, K0>(xs, lo, range, valid, sx, best, bs, bm, bqq, bq);
            });
            {
                // One more rounding, now from the winner's own scale and offset. Both clamps are
                // needed here: the fitted offset may lie above the smallest value and the fitted
                // scale may push the largest past the top code. Lanes with scale 0 cannot take the
                // new result.
                const M pos = L::gt(bs, zero);
                const F is = L::div(c(1.0f), L::select(pos, bs, c(1.0f)));
                F sq = zero, sqq = zero, sqx = zero;
                for (size_t i = 0; i < N; ++i) {
                    const F x = L::load(xs + i * kLanes);
                    const F q = L::round_even(L::min(L::max(L::mul(L::sub(x, bm), is), zero), top));
                    sq = L::add(sq, q);
                    sqq = L::add(sqq, L::mul(q, q));
                    sqx = L::add(sqx, L::mul(q, x));
                }
                F s, m;
                const F e = fit_scale_offset(c(static_cast<float>(N)), sx, sq, sqq, sqx, s, m);
                const M better = L::both(pos, L::gt(e, best));
                bs = L::select(better, s, bs);
                bm = L::select(better, m, bm);
                bqq = L::select(better, sqq, bqq);
                bq = L::select(better, sq, bq);
            }
            // A flat group is stored as scale 0 with lo as its offset, and its zero sums remove
            // its scale from the weighting in step 3.
            L::store(b.scale + first, L::select(valid, bs, zero));
            L::store(b.offset + first, L::select(valid, bm, lo));
            L::store(b.sum_qq + first, L::select(valid, bqq, zero));
            L::store(b.sum_q + first, L::select(valid, bq, zero));
        } else {
            F amax = zero, extreme = zero;
            for (size_t i = 0; i < N; ++i) {
                const F x = L::load(xs + i * kLanes);
                const F a = L::abs(x);
                // The extreme keeps its sign, and of two values with equal magnitude the first is
                // kept because the comparison is strict.
                const M larger = L::gt(a, amax);
                amax = L::select(larger, a, amax);
                extreme = L::select(larger, x, extreme);
            }
            const M valid = L::gt(amax, c(kFlatGroup));
            // This start stands for a score of 0 with a divisor of 1, so any accepted grid with a
            // nonzero sqx beats it and a group where none does ends with scale 0.
            F bsx = zero, bqq = c(1.0f);
            in_blocks<K>([&]<size_t P, size_t K0>() KELVAMOOR_VECTOR_TARGET {
                fit_block_symmetric<P, K0>(xs, extreme, valid, bsx, bqq);
            });
            F bs = L::div(bsx, bqq);
            const M nonzero = L::ne(bs, zero);
            const F is[1] = {L::div(c(1.0f), L::select(nonzero, bs, c(1.0f)))};
            // The refitted scale is no longer tied to a grid position, so this pass keeps the
            // clamps whatever stays() says of the candidates. It replaces the winner only if it
            // explains more.
            evaluate_symmetric<1, false>(xs, is, nonzero, bsx, bqq);
            bs = L::select(nonzero, L::div(bsx, bqq), bs);
            // Where the scale is 0, bqq may still be its starting 1, which is not a sum of squared
            // codes, so the weight is cleared.
            bqq = L::select(L::ne(bs, zero), bqq, zero);
            L::store(b.scale + first, L::select(valid, bs, zero));
            L::store(b.offset + first, zero);
            L::store(b.sum_qq + first, L::select(valid, bqq, zero));
            L::store(b.sum_q + first, zero);
        }
    }

    // Step 4's candidates: integer scale c0 + a (and minimum m0 + k) for a
    // (and k) from -radius to radius, in that order.
    static constexpr int kScaleSteps = 2 * kSearch.scale_radius + 1;
    static constexpr int kMinSteps = kFormat.has_min ? 2 * kSearch.min_radius + 1 : 1;
    // Q5_K tries 5 scales with 3 minimums each, 15 in all. Q4_K tries 3 scales with the nearest
    // minimum only.
    static constexpr size_t kCandidates = static_cast<size_t>(kScaleSteps * kMinSteps);

    // One entry per candidate: the integer codes as floats, their products with d and dmin, and
    // the reciprocal of the scale, or 0 where the scale is 0.
    struct Candidates {
        F scale_code[kCandidates], min_code[kCandidates];
        F scale[kCandidates], min[kCandidates], is[kCandidates];
        M valid[kCandidates];
    };

    // The squared errors of candidates [k, k + P).
    template <size_t P>
    KELVAMOOR_VECTOR_TARGET static void candidate_errors(const float* xs, const Candidates& cand, size_t k, F* err) {
        const F zero = c(0.0f);
        const F top = c(static_cast<float>(kFormat.code_max));
        for (size_t p = 0; p < P; ++p) err[k + p] = zero;
        for (size_t i = 0; i < N; ++i) {
            const F x = L::load(xs + i * kLanes);
            for (size_t p = 0; p < P; ++p) {
                if constexpr (kFormat.has_min) {
                    // A value decodes as scale * q - min, so adding the minimum to x first leaves
                    // both the rounding and the residual to deal with scale * q alone.
                    const F xm = L::add(x, cand.min[k + p]);
                    const F q = L::round_even(L::min(L::max(L::mul(xm, cand.is[k + p]), zero), top));
                    const F r = L::sub(L::mul(cand.scale[k + p], q), xm);
                    err[k + p] = L::add(err[k + p], L::mul(r, r));
                } else {
                    const F bottom = c(static_cast<float>(kFormat.code_min));
                    const F q = L::round_even(L::min(L::max(L::mul(x, cand.is[k + p]), bottom), top));
                    const F r = L::sub(L::mul(cand.scale[k + p], q), x);
                    err[k + p] = L::add(err[k + p], L::mul(r, r));
                }
            }
        }
    }

    // Step 4's search for the W groups from lane `first`, centred on the
    // fits in scale and offset.
    KELVAMOOR_VECTOR_TARGET static void search_groups(Batch& b, size_t first) {
        const float* xs = b.x + first;
        const F zero = c(0.0f), one = c(1.0f);
        const F scale_bottom = c(static_cast<float>(kFormat.scale_min));
        const F scale_top = c(static_cast<float>(kFormat.scale_max));
        const F d = L::load(b.d + first);
        // The nearest storable integer to fit / d. d_inv is 0 when d_value is 0, which gives code
        // 0. For instance a scale of 0.5 under a d of 0.02 gives 25, and Q5_K then tries 23 to 27.
        const F c0 = L::round_even(L::min(L::max(L::mul(L::load(b.scale + first), L::load(b.d_inv + first)),
                                                 scale_bottom),
                                          scale_top));
        F m0 = zero, dmin = zero;
        if constexpr (kFormat.has_min) {
            dmin = L::load(b.dmin + first);
            // The offset is at most 0 while the stored minimum is subtracted on decoding, so its
            // sign is turned before it is divided by dmin.
            const F neg_offset = L::mul(L::load(b.offset + first), c(-1.0f));
            m0 = L::round_even(L::min(L::max(L::mul(neg_offset, L::load(b.dmin_inv + first)), zero), scale_top));
        }
        if constexpr (kCandidates == 1 && !kSearch.refit) {
            // Nothing to choose from, and no refit to compare errors.
            L::store(b.code_scale + first, c0);
            L::store(b.code_min + first, m0);
            L::store(b.error + first, zero);
            return;
        }
        Candidates cand;
        size_t j = 0;
        // Scales run in the outer loop and minimums in the inner one. The order decides ties,
        // because the later comparison keeps the first of equal errors.
        for (int a = -kSearch.scale_radius; a <= kSearch.scale_radius; ++a) {
            for (int k = 0; k < kMinSteps; ++k, ++j) {
                const F sc = L::add(c0, c(static_cast<float>(a)));
                cand.scale_code[j] = sc;
                cand.scale[j] = L::mul(d, sc);
                if constexpr (kFormat.has_min) {
                    const F mm = L::add(m0, c(static_cast<float>(k - kSearch.min_radius)));
                    cand.min_code[j] = mm;
                    cand.min[j] = L::mul(dmin, mm);
                    // Neighbours outside the storable range are masked out, not clamped: with c0
                    // at 0, the candidate -1 is still computed but cannot win.
                    cand.valid[j] = L::both(L::both(L::le(zero, sc), L::le(sc, scale_top)),
                                            L::both(L::le(zero, mm), L::le(mm, scale_top)));
                    const M pos = L::gt(cand.scale[j], zero);
                    cand.is[j] = L::select(pos, L::div(one, L::select(pos, cand.scale[j], one)), zero);
                } else {
                    cand.min_code[j] = zero;
                    cand.valid[j] = L::both(L::le(scale_bottom, sc), L::le(sc, scale_top));
                    // Tests for nonzero and not for positive, since types without a minimum have
                    // signed scales and a negative one needs its reciprocal too.
                    const M nonzero = L::ne(cand.scale[j], zero);
                    cand.is[j] = L::select(nonzero, L::div(one, L::select(nonzero, cand.scale[j], one)), zero);
                }
            }
        }
        F err[kCandidates];
        in_blocks<kCandidates>([&]<size_t P, size_t K0>() KELVAMOOR_VECTOR_TARGET {
            candidate_errors<P>(xs, cand, K0, err);
        });
        // c0 and m0 were clamped into range, so each lane has at least one valid candidate, and
        // they also remain the choice should no error compare below infinity.
        F best = c(std::numeric_limits<float>::infinity());
        F bc = c0, bm = m0;
        for (size_t p = 0; p < kCandidates; ++p) {
            const M better = L::both(cand.valid[p], L::lt(err[p], best));
            best = L::select(better, err[p], best);
            bc = L::select(better, cand.scale_code[p], bc);
            bm = L::select(better, cand.min_code[p], bm);
        }
        L::store(b.code_scale + first, bc);
        L::store(b.code_min + first, kFormat.has_min ? bm : zero);
        L::store(b.error + first, best);
    }

    // The codes of the W groups from lane `first` under their chosen
    // scales, into the super-blocks' fields, and the sums the refit needs.
    KELVAMOOR_VECTOR_TARGET static void write_codes(Batch& b, size_t first) {
        const float* xs = b.x + first;
        const F zero = c(0.0f);
        const F bottom = c(static_cast<float>(kFormat.code_min));
        const F top = c(static_cast<float>(kFormat.code_max));
        // Scale, minimum, reciprocal and rounding repeat those of candidate_errors, so the codes
        // written are the ones whose error was measured. A change to one must be made in the
        // other.
        const F scale = L::mul(L::load(b.d + first), L::load(b.code_scale + first));
        F mn = zero, is;
        if constexpr (kFormat.has_min) {
            mn = L::mul(L::load(b.dmin + first), L::load(b.code_min + first));
            const M pos = L::gt(scale, zero);
            is = L::select(pos, L::div(c(1.0f), L::select(pos, scale, c(1.0f))), zero);
        } else {
            const M nonzero = L::ne(scale, zero);
            is = L::select(nonzero, L::div(c(1.0f), L::select(nonzero, scale, c(1.0f))), zero);
        }
        F sq = zero, sqq = zero, sqx = zero, sx = zero;
        for (size_t i0 = 0; i0 < N; i0 += W) {
            F stored[W];
            for (size_t k = 0; k < W; ++k) {
                const F x = L::load(xs + (i0 + k) * kLanes);
                F q;
                if constexpr (kFormat.has_min) {
                    q = L::round_even(L::min(L::max(L::mul(L::add(x, mn), is), zero), top));
                    stored[k] = q;
                } else {
                    q = L::round_even(L::min(L::max(L::mul(x, is), bottom), top));
                    // Fields hold codes counted from code_min, so Q6_K codes -32 to 31 become 0 to
                    // 63 and Q3_K codes -4 to 3 become 0 to 7. The refit sums below use the signed
                    // q instead.
                    stored[k] = L::sub(q, bottom);
                }
                if constexpr (kSearch.refit) {
                    sq = L::add(sq, q);
                    sqq = L::add(sqq, L::mul(q, q));
                    sqx = L::add(sqx, L::mul(q, x));
                    sx = L::add(sx, x);
                }
            }
            // Turns lanes back into groups: afterwards stored[r] holds W consecutive codes of the
            // group in lane first + r, ready to go to that group's place in its super-block.
            L::transpose(stored);
            for (size_t r = 0; r < W; ++r) {
                L::store_bytes(b.fields[(first + r) / G].code.data() + group_at(first + r) + i0, stored[r]);
            }
        }
        if constexpr (kSearch.refit) {
            L::store(b.q_sum + first, sq);
            L::store(b.qq_sum + first, sqq);
            L::store(b.qx_sum + first, sqx);
            L::store(b.x_sum + first, sx);
        }
    }

    // superblock_misfit of kquant_blocks.cpp for the candidates d and dmin
    // of each lane.
    KELVAMOOR_VECTOR_TARGET static F misfits(const GroupFits& fits, F d, F dmin) {
        // Each lane is a different candidate pair d and dmin here, not a group, so the groups are
        // broadcast one after another and summed in order.
        const F zero = c(0.0f), one = c(1.0f);
        const F top = c(static_cast<float>(kFormat.scale_max));
        const F bottom = c(static_cast<float>(kFormat.scale_min));
        const F n = c(static_cast<float>(N));
        const M d_pos = L::gt(d, zero);
        const F d_inverse = L::select(d_pos, L::div(one, L::select(d_pos, d, one)), zero);
        const M dmin_pos = L::gt(dmin, zero);
        const F dmin_inverse = L::select(dmin_pos, L::div(one, L::select(dmin_pos, dmin, one)), zero);
        F total = zero;
        for (size_t g = 0; g < G; ++g) {
            const F s = c(fits.scale[g]);
            const F nearest = L::round_even(L::min(L::max(L::mul(s, d_inverse), bottom), top));
            const F ds = L::sub(L::mul(nearest, d), s);
            F v = L::mul(L::mul(c(fits.sum_qq[g]), ds), ds);
            if constexpr (kFormat.has_min) {
                const F min_code = L::round_even(L::min(L::max(L::mul(c(-fits.offset[g]), dmin_inverse), zero), top));
                const F dm = L::add(c(fits.offset[g]), L::mul(min_code, dmin));
                // Storing the scale and minimum as integers shifts a decoded value by ds * q - dm.
                // Squared and summed over the group this gives ds * ds * sum_qq - 2 * ds * dm *
                // sum_q + n * dm * dm, whose middle term is cross.
                const F cross = L::mul(L::mul(c(2.0f * fits.sum_q[g]), ds), L::mul(dm, c(-1.0f)));
                v = L::add(L::add(v, cross), L::mul(L::mul(n, dm), dm));
            }
            total = L::add(total, v);
        }
        return total;
    }

    // A scan of 16 steps of 0.01 starting at -2 gives factors from 0.98 to 1.13, so d can shrink
    // slightly or grow somewhat more.
    static constexpr std::array<float, kMaxScan> kFactors = scan_factors(kSearch);
    // The scan loads whole vectors of factors, so its length must be a multiple of W. A count of
    // 0, as in Q4_K, passes and skips the scan.
    static_assert(kSearch.scan_count % W == 0 && kSearch.scan_count <= static_cast<int>(kMaxScan));

    // choose_superblock_scales of kquant_blocks.cpp, the scan with one
    // candidate per lane.
    KELVAMOOR_VECTOR_TARGET static SuperScales choose_scales(const GroupFits& fits, float p) {
        auto [d, dmin] = superblock_scale_start(kFormat, fits);
        if (kSearch.scan_count > 0 && d > 0.0f) {
            constexpr auto count = static_cast<size_t>(kSearch.scan_count);
            // The first pass moves d with dmin fixed, the second moves dmin under the d just
            // chosen. Types without a minimum, or with a dmin of 0, have no second pass.
            for (int pass = 0; pass < (kFormat.has_min ? 2 : 1); ++pass) {
                if (pass == 1 && !(dmin > 0.0f)) break;
                alignas(64) float misfit[kMaxScan];
                for (size_t i = 0; i < count; i += W) {
                    const F factor = L::load(kFactors.data() + i);
                    const F dc = pass == 0 ? L::mul(c(d), factor) : c(d);
                    const F dminc = pass == 1 ? L::mul(c(dmin), factor) : c(dmin);
                    L::store(misfit + i, misfits(fits, dc, dminc));
                }
                const size_t best = first_least(misfit, count);
                if (pass == 0) {
                    d = d * kFactors[best];
                } else {
                    dmin = dmin * kFactors[best];
                }
            }
        }
        return store_superblock_scales(kFormat, d, dmin, p);
    }

    // Step 3 for super-block j, and its scales spread over its lanes.
    static void set_scales(Batch& b, size_t j, const SuperScales& s) {
        // scales[j] is what ends up in the block and the lane copies are what the search and the
        // code writer read. Changing scales only through here keeps the two in agreement, also
        // when refit goes back to the old ones.
        b.scales[j] = s;
        for (size_t g = j * G; g < (j + 1) * G; ++g) {
            b.d[g] = s.d_value;
            b.dmin[g] = s.dmin_value;
            b.d_inv[g] = s.d_inverse;
            b.dmin_inv[g] = s.dmin_inverse;
        }
    }

    // Gathers a super-block's lanes into a copy of its own, which lets refit keep the first result
    // while a new search overwrites the batch arrays. For types with 8 groups the remaining
    // entries stay 0.
    static GroupCodes group_codes(const Batch& b, size_t j) {
        GroupCodes codes;
        for (size_t g = 0; g < G; ++g) {
            codes.scale[g] = b.code_scale[j * G + g];
            codes.min[g] = b.code_min[j * G + g];
            codes.error[g] = b.error[j * G + g];
        }
        return codes;
    }

    KELVAMOOR_VECTOR_TARGET static void encode(const float* x, size_t n_blocks, uint8_t* out) {
        constexpr size_t kBytes = ggml_block_bytes(T);
        Batch b;
        for (size_t first = 0; first < n_blocks; first += B) {
            // With B = 2 and 5 blocks, the third batch has a count of 1 and its second place is
            // cleared.
            const size_t count = std::min(B, n_blocks - first);
            for (size_t j = 0; j < B; ++j) {
                if (j < count) {
                    load_superblock(x + (first + j) * kSuperBlockValues, j, b);
                } else {
                    clear_superblock(j, b);
                }
            }
            transpose_values(b);
            for (size_t l = 0; l < kLanes; l += W) fit_groups(b, l);
            // Runs over B and not count, because the padding lanes also need scales before
            // search_groups reads them.
            for (size_t j = 0; j < B; ++j) {
                GroupFits fits;
                for (size_t g = 0; g < G; ++g) {
                    fits.scale[g] = b.scale[j * G + g];
                    fits.offset[g] = b.offset[j * G + g];
                    fits.sum_qq[g] = b.sum_qq[j * G + g];
                    fits.sum_q[g] = b.sum_q[j * G + g];
                }
                set_scales(b, j, choose_scales(fits, b.p[j]));
            }
            for (size_t l = 0; l < kLanes; l += W) search_groups(b, l);
            if constexpr (kSearch.refit) refit(b, count);
            // Comes after refit, which may have changed both the halves and the integer scales.
            // The codes written during refit are provisional and are overwritten here.
            for (size_t l = 0; l < kLanes; l += W) write_codes(b, l);
            // Only real super-blocks are packed, so nothing is written past n_blocks * kBytes
            // bytes of out.
            for (size_t j = 0; j < count; ++j) {
                set_group_fields(kFormat, group_codes(b, j), b.scales[j], b.fields[j]);
                pack_superblock(T, b.fields[j], out + (first + j) * kBytes);
            }
        }
    }

    // Step 4's refit: the super-blocks whose refitted halves differ search
    // again, and keep the new codes when they lower the error.
    KELVAMOOR_VECTOR_TARGET static void refit(Batch& b, size_t count) {
        // Run here for the sums over the current codes, which search_groups does not produce.
        for (size_t l = 0; l < kLanes; l += W) write_codes(b, l);
        GroupCodes before[B];
        SuperScales old_scales[B];
        bool changed[B] = {};
        bool any = false;
        for (size_t j = 0; j < count; ++j) {
            before[j] = group_codes(b, j);
            old_scales[j] = b.scales[j];
            GroupSums sums;
            for (size_t g = 0; g < G; ++g) {
                sums.sum_q[g] = b.q_sum[j * G + g];
                sums.sum_qq[g] = b.qq_sum[j * G + g];
                sums.sum_qx[g] = b.qx_sum[j * G + g];
                sums.sum_x[g] = b.x_sum[j * G + g];
            }
            // A copy is handed to the refit, so b.scales[j] keeps its old value unless the refit
            // reports a change.
            SuperScales s = b.scales[j];
            if (refit_superblock_scales(kFormat, before[j], sums, b.p[j], s)) {
                changed[j] = true;
                any = true;
                // The new search is centred on what the first codes mean under the old halves.
                // Dividing those fits by the new d and dmin finds the matching integers, which can
                // differ from the first ones.
                const GroupFits centres = fits_from_codes(kFormat, before[j], old_scales[j]);
                for (size_t g = 0; g < G; ++g) {
                    b.scale[j * G + g] = centres.scale[g];
                    b.offset[j * G + g] = centres.offset[g];
                }
                set_scales(b, j, s);
            }
        }
        if (!any) return;
        // Searches all lanes again. Super-blocks whose halves did not change have the same inputs
        // as before and so get the same result, which is why they can be skipped below.
        for (size_t l = 0; l < kLanes; l += W) search_groups(b, l);
        for (size_t j = 0; j < count; ++j) {
            if (!changed[j]) continue;
            const GroupCodes again = group_codes(b, j);
            // The two errors are comparable because both are measured on the same normalised
            // values. The new result must be strictly better: on a tie the first codes and scales
            // come back.
            if (superblock_error(kFormat, again) < superblock_error(kFormat, before[j])) continue;
            // Keep the first codes and scales.
            set_scales(b, j, old_scales[j]);
            for (size_t g = 0; g < G; ++g) {
                b.code_scale[j * G + g] = before[j].scale[g];
                b.code_min[j * G + g] = before[j].min[g];
                b.error[j * G + g] = before[j].error[g];
            }
        }
    }
};

}  // namespace
}  // namespace kelvamoor

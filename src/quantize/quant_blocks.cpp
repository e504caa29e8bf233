// Scalar encoders. Every operation is one single-precision rounding
// in the order written; the scale is chosen from the block alone and stored
// as a truncated half, while the codes use the unrounded scale.
#include "quantize/quant_blocks.h"

#include <cmath>

namespace kelvamoor {
namespace {

constexpr size_t kHalf = kBlockValues / 2;

// Toward zero, limited to -128 ... 127; NaN gives 0. Never converts an
// out-of-range float to an integer.
inline int32_t trunc_code(float v) {
    v = v == v ? v : 0.0f;
    v = v > -128.0f ? v : -128.0f;
    v = v < 127.0f ? v : 127.0f;
    return static_cast<int32_t>(v);
}

inline int32_t min_code(int32_t a, int32_t b) { return a < b ? a : b; }

// Value of largest magnitude, with its sign; the first one wins a tie and a
// NaN never wins.
inline float signed_max(const float* x) {
    float amax = 0.0f;
    float max = 0.0f;
    for (size_t i = 0; i < kBlockValues; ++i) {
        const float a = std::fabs(x[i]);
        if (a > amax) {
            amax = a;
            max = x[i];
        }
    }
    return max;
}

// Block range widened to include zero; NaNs are skipped.
inline void range_with_zero(const float* x, float& min, float& max) {
    min = 0.0f;
    max = 0.0f;
    for (size_t i = 0; i < kBlockValues; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
    }
}

// Low nibble of byte j: code j; high nibble: code j + 16.
inline void pack_nibbles(const int32_t* q, uint8_t* out) {
    for (size_t j = 0; j < kHalf; ++j) {
        out[j] = static_cast<uint8_t>((q[j] & 0x0F) | ((q[j + kHalf] & 0x0F) << 4));
    }
}

// Bit i is bit 4 of code i.
inline uint32_t high_bits(const int32_t* q) {
    uint32_t word = 0;
    for (size_t i = 0; i < kBlockValues; ++i) {
        word |= static_cast<uint32_t>((q[i] >> 4) & 1) << i;
    }
    return word;
}

}  // namespace

void quantize_blocks_q4_0(const float* x, size_t n_blocks, uint8_t* out) {
    int32_t q[kBlockValues];
    for (size_t b = 0; b < n_blocks; ++b, x += kBlockValues, out += ggml_block_bytes(GgmlType::Q4_0)) {
        const float d = signed_max(x) * (-1.0f / 8.0f);
        const float id = reciprocal(d);
        for (size_t i = 0; i < kBlockValues; ++i) {
            q[i] = min_code(15, trunc_code(x[i] * id + 8.5f));
        }
        put_u16(out, half_toward_zero(d));
        pack_nibbles(q, out + 2);
    }
}

void quantize_blocks_q4_1(const float* x, size_t n_blocks, uint8_t* out) {
    int32_t q[kBlockValues];
    for (size_t b = 0; b < n_blocks; ++b, x += kBlockValues, out += ggml_block_bytes(GgmlType::Q4_1)) {
        float min, max;
        range_with_zero(x, min, max);
        const float d = (max - min) / 15.0f;
        const float id = reciprocal(d);
        for (size_t i = 0; i < kBlockValues; ++i) {
            q[i] = min_code(15, trunc_code((x[i] - min) * id + 0.5f));
        }
        put_u16(out, half_toward_zero(d));
        put_u16(out + 2, half_toward_zero(min));
        pack_nibbles(q, out + 4);
    }
}

void quantize_blocks_q5_0(const float* x, size_t n_blocks, uint8_t* out) {
    int32_t q[kBlockValues];
    for (size_t b = 0; b < n_blocks; ++b, x += kBlockValues, out += ggml_block_bytes(GgmlType::Q5_0)) {
        const float d = signed_max(x) * (-1.0f / 16.0f);
        const float id = reciprocal(d);
        for (size_t i = 0; i < kBlockValues; ++i) {
            q[i] = min_code(31, trunc_code(x[i] * id + 16.5f));
        }
        put_u16(out, half_toward_zero(d));
        put_u32(out + 2, high_bits(q));
        pack_nibbles(q, out + 6);
    }
}

void quantize_blocks_q5_1(const float* x, size_t n_blocks, uint8_t* out) {
    int32_t q[kBlockValues];
    for (size_t b = 0; b < n_blocks; ++b, x += kBlockValues, out += ggml_block_bytes(GgmlType::Q5_1)) {
        float min, max;
        range_with_zero(x, min, max);
        const float d = (max - min) / 31.0f;
        const float id = reciprocal(d);
        for (size_t i = 0; i < kBlockValues; ++i) {
            q[i] = trunc_code((x[i] - min) * id + 0.5f);
        }
        put_u16(out, half_toward_zero(d));
        put_u16(out + 2, half_toward_zero(min));
        put_u32(out + 4, high_bits(q));
        pack_nibbles(q, out + 8);
    }
}

void quantize_blocks_q8_0(const float* x, size_t n_blocks, uint8_t* out) {
    for (size_t b = 0; b < n_blocks; ++b, x += kBlockValues, out += ggml_block_bytes(GgmlType::Q8_0)) {
        float amax = 0.0f;
        for (size_t i = 0; i < kBlockValues; ++i) {
            const float a = std::fabs(x[i]);
            if (a > amax) amax = a;
        }
        const float d = amax / 127.0f;
        const float id = reciprocal(d);
        put_u16(out, half_toward_zero(d));
        for (size_t i = 0; i < kBlockValues; ++i) {
            const float v = x[i] * id;
            // Halves round away from zero; a NaN takes the negative side.
            const float half = v >= 0.0f ? 0.5f : -0.5f;
            const int32_t q = trunc_code(v + half);
            out[2 + i] = static_cast<uint8_t>(static_cast<int8_t>(q));
        }
    }
}

void encode_values_f16(const float* x, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i, out += 2) put_u16(out, half_toward_zero(x[i]));
}

void encode_values_bf16(const float* x, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i, out += 2) put_u16(out, brain_float_rounded(x[i]));
}

}  // namespace kelvamoor

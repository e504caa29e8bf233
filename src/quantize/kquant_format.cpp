// Packing and decoding of the super-block types. The packers walk the
// byte fields in order; the decoder follows the layout value by value, so
// each checks the other.
#include "quantize/kquant_format.h"

#include <cstring>

#include "quantize/quant_blocks.h"
#include "quantize/element_decode.h"

namespace kelvamoor {
namespace {

inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint8_t u8(int v) { return static_cast<uint8_t>(v); }

// Two bits of codes c, c + 32, c + 64, c + 96 (of 128) in byte c, low bits
// first: the 2-bit planes of Q2_K and Q3_K.
void pack_crumbs(const uint8_t* code, uint8_t* out) {
    for (size_t h = 0; h < 2; ++h) {
        const uint8_t* c = code + 128 * h;
        for (size_t l = 0; l < 32; ++l) {
            out[32 * h + l] = u8((c[l] & 3) | (c[l + 32] & 3) << 2 | (c[l + 64] & 3) << 4 | (c[l + 96] & 3) << 6);
        }
    }
}

// Six-bit scales and minimums of the eight groups of Q4_K and Q5_K.
void pack_scales_6bit(const SuperBlockFields& f, uint8_t* s) {
    for (size_t g = 0; g < 4; ++g) {
        s[g] = u8((f.scale[g] & 63) | (f.scale[g + 4] >> 4) << 6);
        s[g + 4] = u8((f.min[g] & 63) | (f.min[g + 4] >> 4) << 6);
        s[g + 8] = u8((f.scale[g + 4] & 15) | (f.min[g + 4] & 15) << 4);
    }
}

// Low nibbles of codes 64c ... 64c + 31, high nibbles of the next 32.
void pack_nibble_pairs(const uint8_t* code, uint8_t* qs) {
    for (size_t c = 0; c < 4; ++c) {
        for (size_t l = 0; l < 32; ++l) {
            qs[32 * c + l] = u8((code[64 * c + l] & 15) | (code[64 * c + 32 + l] & 15) << 4);
        }
    }
}

}  // namespace

void pack_superblock(GgmlType t, const SuperBlockFields& f, uint8_t* out) {
    const uint8_t* code = f.code.data();
    switch (t) {
        case GgmlType::Q2_K:
            for (size_t g = 0; g < 16; ++g) out[g] = u8(f.scale[g] | f.min[g] << 4);
            pack_crumbs(code, out + 16);
            put_u16(out + 80, f.d);
            put_u16(out + 82, f.dmin);
            break;
        case GgmlType::Q3_K: {
            // Bit 2 of the code of value 32k + l is bit k of hmask[l].
            for (size_t l = 0; l < 32; ++l) {
                uint8_t bits = 0;
                for (size_t k = 0; k < 8; ++k) bits = u8(bits | ((code[32 * k + l] >> 2) & 1) << k);
                out[l] = bits;
            }
            pack_crumbs(code, out + 32);
            // Six-bit scales stored plus 32: low nibbles of groups 0-7 and
            // 8-15 share bytes 0-7, the high pairs fill bytes 8-11.
            uint8_t* s = out + 96;
            int stored[16];
            for (size_t g = 0; g < 16; ++g) stored[g] = f.scale[g] + 32;
            for (size_t g = 0; g < 8; ++g) s[g] = u8((stored[g] & 15) | (stored[g + 8] & 15) << 4);
            for (size_t j = 0; j < 4; ++j) {
                s[8 + j] = u8((stored[j] >> 4) | (stored[j + 4] >> 4) << 2 | (stored[j + 8] >> 4) << 4 |
                              (stored[j + 12] >> 4) << 6);
            }
            put_u16(out + 108, f.d);
            break;
        }
        case GgmlType::Q4_K:
            put_u16(out, f.d);
            put_u16(out + 2, f.dmin);
            pack_scales_6bit(f, out + 4);
            pack_nibble_pairs(code, out + 16);
            break;
        case GgmlType::Q5_K:
            put_u16(out, f.d);
            put_u16(out + 2, f.dmin);
            pack_scales_6bit(f, out + 4);
            // Bit 4 of the code of value 32k + l is bit k of qh[l].
            for (size_t l = 0; l < 32; ++l) {
                uint8_t bits = 0;
                for (size_t k = 0; k < 8; ++k) bits = u8(bits | ((code[32 * k + l] >> 4) & 1) << k);
                out[16 + l] = bits;
            }
            pack_nibble_pairs(code, out + 48);
            break;
        case GgmlType::Q6_K:
            // Per half of 128 values: low nibbles of values 0-31 and 32-63
            // under the high nibbles of 64-95 and 96-127; the two top bits of
            // value 32k + l at bits 2k of qh[l].
            for (size_t n = 0; n < 2; ++n) {
                const uint8_t* c = code + 128 * n;
                uint8_t* ql = out + 64 * n;
                uint8_t* qh = out + 128 + 32 * n;
                for (size_t l = 0; l < 32; ++l) {
                    ql[l] = u8((c[l] & 15) | (c[l + 64] & 15) << 4);
                    ql[l + 32] = u8((c[l + 32] & 15) | (c[l + 96] & 15) << 4);
                    qh[l] = u8((c[l] >> 4) | (c[l + 32] >> 4) << 2 | (c[l + 64] >> 4) << 4 | (c[l + 96] >> 4) << 6);
                }
            }
            for (size_t g = 0; g < 16; ++g) out[192 + g] = static_cast<uint8_t>(static_cast<int8_t>(f.scale[g]));
            put_u16(out + 208, f.d);
            break;
        default:
            break;
    }
}

void decode_superblock(GgmlType t, const uint8_t* b, float* out) {
    switch (t) {
        case GgmlType::Q2_K: {
            const float d = f16_to_f32(get_u16(b + 80));
            const float dmin = f16_to_f32(get_u16(b + 82));
            for (size_t e = 0; e < kSuperBlockValues; ++e) {
                const size_t h = e / 128, r = e % 128, j = r / 32, l = r % 32;
                const int code = (b[16 + 32 * h + l] >> (2 * j)) & 3;
                const size_t g = 8 * h + 2 * j + (l >= 16 ? 1 : 0);
                const float scale = static_cast<float>(b[g] & 15);
                const float min = static_cast<float>(b[g] >> 4);
                out[e] = (d * scale) * static_cast<float>(code) - dmin * min;
            }
            break;
        }
        case GgmlType::Q3_K: {
            const float d = f16_to_f32(get_u16(b + 108));
            const uint8_t* s = b + 96;
            for (size_t e = 0; e < kSuperBlockValues; ++e) {
                const size_t h = e / 128, r = e % 128, j = r / 32, l = r % 32;
                const int code = ((b[32 + 32 * h + l] >> (2 * j)) & 3) + 4 * ((b[l] >> (4 * h + j)) & 1) - 4;
                const size_t g = 8 * h + 2 * j + (l >= 16 ? 1 : 0);
                const int low = g < 8 ? (s[g] & 15) : (s[g - 8] >> 4);
                const int high = (s[8 + g % 4] >> (2 * (g / 4))) & 3;
                const float scale = static_cast<float>((low | high << 4) - 32);
                out[e] = (d * scale) * static_cast<float>(code);
            }
            break;
        }
        case GgmlType::Q4_K:
        case GgmlType::Q5_K: {
            const bool five = t == GgmlType::Q5_K;
            const float d = f16_to_f32(get_u16(b));
            const float dmin = f16_to_f32(get_u16(b + 2));
            const uint8_t* s = b + 4;
            const uint8_t* qs = b + (five ? 48 : 16);
            for (size_t e = 0; e < kSuperBlockValues; ++e) {
                const size_t c = e / 64, r = e % 64, hi = r / 32, l = r % 32;
                int code = (qs[32 * c + l] >> (4 * hi)) & 15;
                if (five) code += 16 * ((b[16 + l] >> (2 * c + hi)) & 1);
                const size_t g = 2 * c + hi;
                int scale, min;
                if (g < 4) {
                    scale = s[g] & 63;
                    min = s[g + 4] & 63;
                } else {
                    scale = (s[g + 4] & 15) | ((s[g - 4] >> 6) << 4);
                    min = (s[g + 4] >> 4) | ((s[g] >> 6) << 4);
                }
                out[e] = (d * static_cast<float>(scale)) * static_cast<float>(code) - dmin * static_cast<float>(min);
            }
            break;
        }
        case GgmlType::Q6_K: {
            const float d = f16_to_f32(get_u16(b + 208));
            for (size_t e = 0; e < kSuperBlockValues; ++e) {
                const size_t n = e / 128, r = e % 128, k = r / 32, l = r % 32;
                const int low = (b[64 * n + l + 32 * (k % 2)] >> (4 * (k / 2))) & 15;
                const int high = (b[128 + 32 * n + l] >> (2 * k)) & 3;
                const int code = (low | high << 4) - 32;
                const size_t g = 8 * n + l / 16 + 2 * k;
                const float scale = static_cast<float>(static_cast<int8_t>(b[192 + g]));
                out[e] = (d * scale) * static_cast<float>(code);
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace kelvamoor

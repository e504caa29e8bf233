// The half and brain-float narrowings and the buffer encoder.
#include "quantize/encode.h"

#include "quantize/quant_blocks.h"
#include "quantize/transcode.h"

namespace kelvamoor {

uint16_t f32_to_f16(float v) { return half_toward_zero(v); }

uint16_t f32_to_bf16(float v) { return brain_float_rounded(v); }

void encode_into(GgmlType t, std::span<const float> values, uint8_t* out) {
    encode_into_at(best_simd_level(), t, values, out);
}

}  // namespace kelvamoor

/*
 * Forwards single values to the program's own half and brain-float conversions, and whole buffers
 * to its encoder at the best SIMD level.
 */
#include "support/encode.h"

#include "quantize/quant_blocks.h"
#include "quantize/transcode.h"

namespace ktest {

uint16_t f32_to_f16(float v) { return kelvamoor::half_toward_zero(v); }

uint16_t f32_to_bf16(float v) { return kelvamoor::brain_float_rounded(v); }

void encode_into(kelvamoor::GgmlType t, std::span<const float> values, uint8_t* out) {
    kelvamoor::encode_into_at(kelvamoor::best_simd_level(), t, values, out);
}

}  // namespace ktest

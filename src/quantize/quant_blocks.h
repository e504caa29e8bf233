// The five 32-value block quantizers over raw buffers. Each reads
// 32 * n_blocks values from x and writes n_blocks blocks to out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvamoor {

inline constexpr size_t kBlockValues = 32;

void quantize_blocks_q4_0(const float* x, size_t n_blocks, uint8_t* out);
void quantize_blocks_q4_1(const float* x, size_t n_blocks, uint8_t* out);
void quantize_blocks_q5_0(const float* x, size_t n_blocks, uint8_t* out);
void quantize_blocks_q5_1(const float* x, size_t n_blocks, uint8_t* out);
void quantize_blocks_q8_0(const float* x, size_t n_blocks, uint8_t* out);

}  // namespace kelvamoor

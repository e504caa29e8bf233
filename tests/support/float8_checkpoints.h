// Tiny Qwen3-shaped checkpoints whose projections are stored in 8-bit
// floats beside their scales, as the two common kinds of such releases
// store them, and the values a reader must take from them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/family_checkpoints.h"

namespace ktest {

// "blocks": E4M3 weights with 128 by 128 block scales (weight_scale_inv,
// F32 but one in BF16), rows and columns that leave partial blocks, in two
// weight files where each layer's scales lie in the other file than its
// weights. "rows": E4M3 and E5M2 weights with one scale per row (BF16), one
// with a single scale for the tensor, and activation scales (input_scale),
// as compressed-tensors releases store them.
Checkpoint float8_checkpoint(const std::string& kind);

// The same checkpoint in BF16, with the 8-bit weights' shapes and names
// and no scales: its file has the types the 8-bit one must have.
Checkpoint float8_twin_in_bf16(const std::string& kind);

// The values of every tensor the file must hold, by checkpoint name: the
// 8-bit weights decoded and multiplied by their scales, the others
// decoded.
std::map<std::string, std::vector<float>> float8_reference_values(const Checkpoint& checkpoint);

}  // namespace ktest

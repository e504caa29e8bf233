// Weights stored in 8-bit floats and the scales stored beside them: which
// scale belongs to which weight, and how it is laid over the weight's
// values. Decided once from the shards' headers, before any tensor is
// planned; the scales are read with their weights and are never tensors
// of the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/run_error.h"
#include "hf_config/hf_config.h"
#include "plan/conversion_plan.h"
#include "safetensors/safetensors.h"

namespace kelvamoor {

// The block size of block scales: config.json
// "quantization_config"."weight_block_size", rows then columns; nothing
// when the configuration gives none that can be used.
std::optional<std::pair<uint64_t, uint64_t>> float8_block_size(const HfConfig& config);

struct Float8Scales {
    // The scale of every weight of an 8-bit float type, by the weight's name.
    std::map<std::string, ScaleSource, std::less<>> by_weight;
    // Tensors that are read beside their weights, or not at all (the
    // activation scales "X.input_scale"): never tensors of the file.
    std::set<std::string, std::less<>> beside;
    // Scales whose weight is not there, in the order met: left out too.
    std::vector<std::string> orphans;
};

// Pairs every weight "X.weight" of an 8-bit float type with its scale:
// "X.weight_scale_inv", one value per block of `block` (rows, columns) of
// the weight seen as a matrix of its first dimension's rows; or
// "X.weight_scale", one value for the whole tensor or one per row. Fails
// for a weight without a scale, a scale of another element type than F32,
// BF16 or F16, or one whose shape does not fit its weight (a block scale
// without a block size among them), naming both.
Result<Float8Scales> pair_float8_scales(std::span<const ShardTensor> tensors,
                                        std::optional<std::pair<uint64_t, uint64_t>> block);

}  // namespace kelvamoor

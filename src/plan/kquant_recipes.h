// The nine k-quant names as recipes of super-block types, used when
// KELVAMOOR_KQUANTS is on: each gives most matrices one type and a few
// roles, the sensitive ones, more bits.
//
//   q2_k     Q2_K; attn_v and ffn_down Q4_K
//   q3_k_s   Q3_K
//   q3_k_m   Q3_K; attn_v, attn_output and ffn_down Q4_K
//   q3_k_l   Q3_K; attn_v, attn_output and ffn_down Q5_K
//   q4_k_s   Q4_K
//   q4_k_m   Q4_K; attn_v and ffn_down Q6_K in the first and last quarter
//            of the layers (layer i of n where 4i < n or 4i >= 3n)
//   q5_k_s   Q5_K
//   q5_k_m   Q5_K; attn_v and ffn_down Q6_K in the same layers
//   q6_k     Q6_K
//
// In every recipe an untied output head (output.weight) is Q6_K, and a
// layer's stacked experts of the down projection (ffn_down_exps) get what
// its ffn_down would. A type applies to two-dimensional tensors, and to
// stacked experts (three), whose rows are a multiple of 256 values long;
// rows that are a multiple of 32 only get the 32-value block type with at
// least as many bits (Q2_K and Q3_K: Q4_0, Q4_K: Q5_0, Q5_K: Q5_1, Q6_K:
// Q8_0); every other tensor is F16, as without the switch.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/types.h"
#include "plan/type_selection.h"

namespace kelvamoor {

struct RecipeRole {
    std::string_view role;  // the tensor's name without its layer
    GgmlType type;
    bool outer_layers;      // only in the first and last quarter of the layers
};

struct KQuantRecipe {
    QuantType quant;
    GgmlType base;  // every other matrix
    std::span<const RecipeRole> roles;
    uint32_t file_type;  // "general.file_type"
};

// The recipe of a k-quant name; nothing for the other names.
const KQuantRecipe* kquant_recipe(QuantType quant);

// The type the recipe gives a tensor that is not kept in F32, in a model of
// layer_count layers.
GgmlType recipe_tensor_type(const KQuantRecipe& recipe, const TensorFacts& tensor, uint64_t layer_count);

// The 32-value block type standing in for a super-block type.
GgmlType legacy_block_type(GgmlType superblock_type);

}  // namespace kelvamoor

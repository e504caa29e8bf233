/*
 * Picks a tensor's storage type under a k-quant recipe. kquant_recipe finds the table row for a
 * name; recipe_tensor_type starts from that row's base type, applies the output head or role
 * exception, and last of all fits the type to the row length. The table and its role lists are
 * constants, so the returned pointer stays valid for the whole run.
 */
#include "plan/kquant_recipes.h"

#include <iterator>

namespace kelvamoor {

namespace {

using G = GgmlType;

// A layer's stacked experts (ffn_down_exps) get what its dense projection
// of the same kind gets.
constexpr RecipeRole kQ2Roles[] = {
    {"attn_v.weight", G::Q4_K, false}, {"ffn_down.weight", G::Q4_K, false}, {"ffn_down_exps.weight", G::Q4_K, false}};
constexpr RecipeRole kQ3MRoles[] = {{"attn_v.weight", G::Q4_K, false},
                                    {"attn_output.weight", G::Q4_K, false},
                                    {"ffn_down.weight", G::Q4_K, false},
                                    {"ffn_down_exps.weight", G::Q4_K, false}};
constexpr RecipeRole kQ3LRoles[] = {{"attn_v.weight", G::Q5_K, false},
                                    {"attn_output.weight", G::Q5_K, false},
                                    {"ffn_down.weight", G::Q5_K, false},
                                    {"ffn_down_exps.weight", G::Q5_K, false}};
constexpr RecipeRole kOuterQ6Roles[] = {
    {"attn_v.weight", G::Q6_K, true}, {"ffn_down.weight", G::Q6_K, true}, {"ffn_down_exps.weight", G::Q6_K, true}};

constexpr KQuantRecipe kRecipes[] = {
    {QuantType::Q2_K, G::Q2_K, kQ2Roles, 10},
    {QuantType::Q3_K_S, G::Q3_K, {}, 11},
    {QuantType::Q3_K_M, G::Q3_K, kQ3MRoles, 12},
    {QuantType::Q3_K_L, G::Q3_K, kQ3LRoles, 13},
    {QuantType::Q4_K_S, G::Q4_K, {}, 14},
    {QuantType::Q4_K_M, G::Q4_K, kOuterQ6Roles, 15},
    {QuantType::Q5_K_S, G::Q5_K, {}, 16},
    {QuantType::Q5_K_M, G::Q5_K, kOuterQ6Roles, 17},
    {QuantType::Q6_K, G::Q6_K, {}, 18},
};

// Layer i of n in the first or the last quarter.
bool outer_layer(uint64_t i, uint64_t n) { return 4 * i < n || 4 * i >= 3 * n; }

}  // namespace

const KQuantRecipe* kquant_recipe(QuantType quant) {
    for (const KQuantRecipe& r : kRecipes) {
        if (r.quant == quant) return &r;
    }
    return nullptr;
}

GgmlType legacy_block_type(GgmlType superblock_type) {
    switch (superblock_type) {
        case G::Q2_K:
        case G::Q3_K: return G::Q4_0;
        case G::Q4_K: return G::Q5_0;
        case G::Q5_K: return G::Q5_1;
        default: return G::Q8_0;
    }
}

GgmlType recipe_tensor_type(const KQuantRecipe& recipe, const TensorFacts& tensor, uint64_t layer_count) {
    // Has to come first: shape.back() below needs a tensor with at least one dimension.
    if (!block_rows_apply(tensor)) return G::F16;
    GgmlType type = recipe.base;
    if (tensor.role == "output.weight") {
        type = G::Q6_K;
    } else {
        for (const RecipeRole& r : recipe.roles) {
            if (tensor.role != r.role) continue;
            // With 32 layers the outer ones are 0 to 7 (4i < 32) and 24 to 31 (4i >= 96). A tensor
            // without a layer number keeps the base type.
            if (!r.outer_layers || (tensor.layer && outer_layer(*tensor.layer, layer_count))) type = r.type;
            break;
        }
    }
    const uint64_t row = tensor.shape.back();
    if (row % ggml_block_values(type) == 0) return type;
    // The fallback starts from the type after the exceptions. A row of 2080 values leaves 32 over
    // 256 but divides by 32, so Q4_K becomes Q5_0 and Q6_K becomes Q8_0; a row of 100 fits neither
    // and gets F16.
    const GgmlType legacy = legacy_block_type(type);
    return row % ggml_block_values(legacy) == 0 ? legacy : G::F16;
}

}  // namespace kelvamoor

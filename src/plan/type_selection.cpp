/*
 * Picks the stored type of each tensor and the matching file code. The tests run from the most
 * specific to the general, and the first that applies decides: names kept in F32, the family's own
 * patterns, roles, vectors, the k-quant recipe, and last the rule table. Moving a test changes
 * which tensors stay in F32.
 */
#include "plan/type_selection.h"

#include <algorithm>
#include <iterator>

#include "plan/kquant_recipes.h"

namespace kelvamoor {

namespace {

// Tensors whose GGUF name contains one of these stay F32 whatever was asked.
constexpr std::string_view kKeepF32[] = {
    "norm.weight", "norm.bias",       "output_norm",       "attn_norm",
    "ffn_norm",    "layer_norm",      "input_layernorm",   "post_attention_layernorm",
    "pre_layernorm", "post_layernorm",
};

struct QuantRule {
    GgmlType type;      // type of every tensor not kept in F32
    bool needs_matrix;  // block type: only for eligible matrices, else F16
    uint32_t file_type;
};

// Indexed by QuantType, in its declaration order.
constexpr QuantRule kQuantRules[] = {
    {GgmlType::F32, false, 0},  {GgmlType::F16, false, 1},  {GgmlType::BF16, false, 32},
    {GgmlType::Q4_0, true, 2},  {GgmlType::Q4_1, true, 3},  {GgmlType::Q5_0, true, 8},
    {GgmlType::Q5_1, true, 9},  {GgmlType::Q8_0, true, 7},
    // The k-quant names produce the f16 file.
    {GgmlType::F16, false, 1},  {GgmlType::F16, false, 1},  {GgmlType::F16, false, 1},
    {GgmlType::F16, false, 1},  {GgmlType::F16, false, 1},  {GgmlType::F16, false, 1},
    {GgmlType::F16, false, 1},  {GgmlType::F16, false, 1},  {GgmlType::F16, false, 1},
};
// A type name added without a row here stops the build; the order of the rows is not checked.
static_assert(std::size(kQuantRules) == kQuantTypeNames.size());

const QuantRule& quant_rule(QuantType q) {
    const auto i = static_cast<size_t>(q);
    // A value past the table falls back to row 1, F16.
    return i < std::size(kQuantRules) ? kQuantRules[i] : kQuantRules[1];
}

}  // namespace

bool block_rows_apply(const TensorFacts& tensor) {
    // A three-dimensional tensor not marked as stacked does not qualify.
    return tensor.shape.size() == 2 || (tensor.stacked && tensor.shape.size() == 3);
}

GgmlType select_tensor_type(const TensorFacts& tensor, QuantType quant, const ArchHandler* handler) {
    // The default request leaves `kquants` off, so here the k-quant names give F16.
    return select_tensor_type(tensor, TypeRequest{quant}, handler);
}

GgmlType select_tensor_type(const TensorFacts& tensor, const TypeRequest& request, const ArchHandler* handler) {
    const QuantType quant = request.quant;
    const std::string_view gguf_name = tensor.name;
    const std::span<const uint64_t> shape = tensor.shape;
    for (std::string_view pattern : kKeepF32) {
        if (gguf_name.find(pattern) != std::string_view::npos) return GgmlType::F32;
    }
    if (handler != nullptr) {
        for (std::string_view pattern : handler->keep_f32_patterns) {
            if (gguf_name.find(pattern) != std::string_view::npos) return GgmlType::F32;
        }
    }
    if (std::find(request.f32_roles.begin(), request.f32_roles.end(), tensor.role) != request.f32_roles.end()) {
        return GgmlType::F32;
    }
    if (request.vectors_f32 && shape.size() < 2) return GgmlType::F32;
    if (request.kquants) {
        // A type without a recipe goes on to the rule table even when `kquants` is set.
        if (const KQuantRecipe* recipe = kquant_recipe(quant)) {
            return recipe_tensor_type(*recipe, tensor, request.layer_count);
        }
    }
    const QuantRule& rule = quant_rule(quant);
    if (!rule.needs_matrix) return rule.type;
    // Blocks hold 32 values of a row, so the last dimension must divide evenly: 4096 gives 128
    // blocks, while 100 leaves 4 over and the tensor becomes F16. The shape test comes first, so
    // back() is never called on an empty shape.
    const bool eligible = block_rows_apply(tensor) && shape.back() % 32 == 0;
    return eligible ? rule.type : GgmlType::F16;
}

// Pass the same `kquants` as in the tensors' TypeRequest, or the code will not describe what they
// store.
uint32_t file_type_code(QuantType quant, bool kquants) {
    if (kquants) {
        if (const KQuantRecipe* recipe = kquant_recipe(quant)) return recipe->file_type;
    }
    return quant_rule(quant).file_type;
}

}  // namespace kelvamoor

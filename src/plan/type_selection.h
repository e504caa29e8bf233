// What each output type stores: the type of every tensor, and the file's
// "general.file_type" code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "arch_handlers/arch_handler.h"
#include "common/types.h"

namespace kelvamoor {

// What a tensor's stored type may be chosen by.
struct TensorFacts {
    std::string_view name = {};            // the GGUF name
    std::string_view role = {};            // the name without its layer; empty for a name passed through
    std::optional<uint64_t> layer = {};    // of a per-layer tensor
    std::span<const uint64_t> shape = {};  // as stored, after the family's fix
    // A stack of matrices along its first dimension (a layer's experts):
    // the block types apply to its rows as to a matrix's.
    bool stacked = false;
};

// What the output type asks of every tensor: the type name, whether the
// k-quant names write their recipes of super-block types
// (KELVAMOOR_KQUANTS; plan/kquant_recipes.h) rather than the f16 file, and
// the model's layer count, which the recipes that favour some layers
// divide.
// `vectors_f32`: every tensor of fewer than two dimensions (biases, norm
// weights, frequency tables) is F32, whatever the type, as the engines add
// them in single precision.
// `f32_roles`: tensors of these roles are F32 whatever the type (the
// routers of a mixture of experts under the engine profile).
struct TypeRequest {
    QuantType quant = QuantType::F16;
    bool kquants = false;
    uint64_t layer_count = 0;
    bool vectors_f32 = false;
    std::span<const std::string_view> f32_roles = {};
};

// The tensor is a matrix, or a stack of them, whose rows the block types
// apply to: two dimensions, or three for a stacked one.
bool block_rows_apply(const TensorFacts& tensor);

// Stored type of a tensor.
GgmlType select_tensor_type(const TensorFacts& tensor, const TypeRequest& request, const ArchHandler* handler);
GgmlType select_tensor_type(const TensorFacts& tensor, QuantType quant, const ArchHandler* handler);

// "general.file_type" code of an output type.
uint32_t file_type_code(QuantType quant, bool kquants = false);

}  // namespace kelvamoor

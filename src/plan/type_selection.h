// What each output type stores: the type of every tensor, and the file's
// "general.file_type" code.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "arch_handlers/arch_handler.h"
#include "common/types.h"

namespace kelvamoor {

// Stored type of a tensor (GGUF name, shape after the handler's fix).
GgmlType select_tensor_type(std::string_view gguf_name, std::span<const uint64_t> shape, QuantType quant,
                            const ArchHandler* handler);

// "general.file_type" code of an output type.
uint32_t file_type_code(QuantType quant);

}  // namespace kelvamoor

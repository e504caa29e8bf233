// The generic hyperparameter records, written after "general.architecture".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "arch_handlers/arch_handler.h"
#include "common/run_error.h"
#include "gguf_writer/gguf_writer.h"
#include "hf_config/hf_config.h"

namespace kelvamoor {

// Appends "general.name" through "general.file_type" (the output type's
// code), then the handler's records. Fails only with the stops of the
// configuration getters.
Status emit_hyperparameters(GgufWriter& writer, const HfConfig& config, const ArchInfo& arch,
                            uint64_t layer_count, std::optional<uint64_t> embedding_rows,
                            std::string_view model_dir, uint32_t file_type);

// The final ordinary component of the folder path, or "model".
std::string model_name_from_path(std::string_view model_dir);

}  // namespace kelvamoor

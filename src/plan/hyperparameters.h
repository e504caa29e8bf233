// The generic hyperparameter records, which follow "general.architecture".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "gguf_writer/gguf_writer.h"
#include "model/model.h"

namespace kelvamoor {

// Records a profile adds to the generic ones, each group at its place.
struct ExtraRecords {
    // Right after "rope.freq_base" (where it would be when the
    // configuration gives no base).
    std::vector<GgufKv> rotary = {};
    // Last: after "general.file_type" and the handler's records.
    std::vector<GgufKv> family = {};
};

// "general.name" through "general.file_type" (the output type's code),
// then the family handler's records, in file order, with the extra
// records at their places. Fails only with the stops of the configuration
// getters and of the handler.
Result<std::vector<GgufKv>> hyperparameter_records(const Model& model, uint32_t file_type,
                                                   const ExtraRecords& extra = {});

// The final ordinary component of the folder path, or "model".
std::string model_name_from_path(std::string_view model_dir);

}  // namespace kelvamoor

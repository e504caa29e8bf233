// One conversion: read the model, plan every record and tensor, stream the
// file, put it in place.
#pragma once

#include <string>

#include "common/run_error.h"
#include "common/types.h"
#include "model/model_folder.h"

namespace kelvamoor {

Status convert(const ModelFolder& folder, const std::string& out_path, QuantType quant, bool verbose);

}  // namespace kelvamoor

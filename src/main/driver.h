// One conversion: read the description, plan every record and tensor,
// stream the file, put it in place.
#pragma once

#include <string>

#include "common/run_error.h"
#include "common/types.h"

namespace kelvamoor {

Status convert(const std::string& model_dir, const std::string& out_path, QuantType quant, bool verbose);

}  // namespace kelvamoor

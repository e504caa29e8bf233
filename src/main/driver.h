// One conversion: read the model, plan every record and tensor, stream the
// file, put it in place.
#pragma once

#include "common/run_error.h"
#include "main/reporter.h"
#include "main/settings.h"
#include "model/model_folder.h"

namespace kelvamoor {

// Converts the folder to the output the settings name, telling the
// reporter as it goes.
Status convert(const ModelFolder& folder, const Settings& settings, ConsoleReporter& reporter);

}  // namespace kelvamoor

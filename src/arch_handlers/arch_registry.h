// Model family detection from the configuration's class name.
#pragma once

#include <string>
#include <string_view>

#include "arch_handlers/arch_handler.h"
#include "common/run_error.h"
#include "hf_config/hf_config.h"

namespace kelvamoor {

// Looks the class name up, tells whether the family is known, risky or
// unknown (an unknown one is converted as LLAMA), and attaches the LFM2
// handler. Fails only when the configuration has no usable "architectures".
Result<ArchInfo> detect_architecture(const HfConfig& config);

// The same, from a class name (no configuration needed).
ArchInfo detect_architecture_name(std::string_view class_name);

// "COMMAND_R" -> "command_r".
std::string arch_file_name(std::string_view upper);

}  // namespace kelvamoor

// The command line: argument scan and output type resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "common/types.h"

namespace kelvamoor {

struct CliOptions {
    bool hf = false;
    std::optional<std::string> cache_dir;
    bool verbose = false;
    std::vector<std::string> positionals;
};

enum class ScanOutcome {
    Run,    // enough positionals
    Usage,  // print the usage, exit 1
    Help,   // print the usage, exit 0
};

struct ScanResult {
    ScanOutcome outcome = ScanOutcome::Usage;
    CliOptions options;
};

// One left-to-right scan of the arguments (without the program name).
ScanResult scan_args(const std::vector<std::string>& args);

// The optional third positional to a canonical output type, or the
// "Неизвестный формат" message.
Result<QuantType> parse_quant_type(const std::optional<std::string>& text);

}  // namespace kelvamoor

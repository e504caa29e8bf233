// Checkpoint tensor names to GGUF tensor names.
#pragma once

#include <string>
#include <string_view>

namespace kelvamoor {

struct MappedName {
    std::string name;
    bool mapped = false;  // false: passed through with pieces removed
};

// Pure translation.
MappedName translate_tensor_name(std::string_view name);

// Reports on standard error a name that `translate_tensor_name` passed
// through (the verbose run's note); a translated name needs no report.
void report_unmapped(std::string_view name, const MappedName& m);

}  // namespace kelvamoor

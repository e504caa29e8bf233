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

}  // namespace kelvamoor

// Checkpoint tensor names to GGUF tensor names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvamoor {

struct MappedName {
    std::string name;
    bool mapped = false;  // false: passed through with pieces removed
    // What the tensor is, for rules that choose by it: the name without its
    // layer ("attn_q.weight", "token_embd.weight"), empty for a name passed
    // through; and the layer of a per-layer tensor.
    std::string role = {};
    std::optional<uint64_t> layer = {};
};

// Pure translation.
MappedName translate_tensor_name(std::string_view name);

}  // namespace kelvamoor

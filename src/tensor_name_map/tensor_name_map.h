// Checkpoint tensor names to GGUF tensor names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// One name, or one piece of a name, and what it becomes.
struct NamePair {
    std::string_view from;
    std::string_view to;
};

// Names a layout adds to the common tables, consulted before them.
struct NameLayout {
    // A name that starts with `from` is read with `to` in its place (the
    // first pair that matches); the rest of the translation sees the
    // result.
    std::span<const NamePair> prefixes = {};
    // Matched whole, like the common whole names.
    std::span<const NamePair> whole_names = {};
    // Matched whole after "model.layers.{index}.", like the common suffixes.
    std::span<const NamePair> layer_suffixes = {};
};

// Pure translation with the common tables.
MappedName translate_tensor_name(std::string_view name);
// The same with a layout's names first.
MappedName translate_tensor_name(std::string_view name, const NameLayout& layout);

}  // namespace kelvamoor

// The per-family hook set, and the result of family detection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "gguf_writer/gguf_writer.h"

namespace kelvamoor {

class HfConfig;

struct ArchHandler {
    // Generic records the handler writes itself: "head_count_kv",
    // "feed_forward_length", "layer_norm_rms_eps".
    std::span<const std::string_view> provided_keys;
    // A tensor whose GGUF name contains one of these stays F32.
    std::span<const std::string_view> keep_f32_patterns;
    // Returns the shape to record for a tensor (the bytes are untouched).
    std::vector<uint64_t> (*fix_tensor)(std::string_view gguf_name, std::vector<uint64_t> shape);
    // The family's own records, which follow the generic ones; `arch` is
    // the lower-case name their keys start with.
    Result<std::vector<GgufKv>> (*records)(const HfConfig& config, std::string_view arch);

    bool provides(std::string_view tag) const {
        for (auto k : provided_keys) if (k == tag) return true;
        return false;
    }
};

// How much the converter knows about a family.
enum class FamilyStatus {
    Known,    // recognised, and its conversion is well trodden
    Risky,    // recognised, but experimental
    Unknown,  // not recognised: converted as LLAMA
};

struct ArchInfo {
    std::string name;                      // upper case, e.g. "QWEN3MOE"
    const ArchHandler* handler = nullptr;  // only for "LFM2"
    std::string class_name = {};           // as config.json names it
    FamilyStatus status = FamilyStatus::Known;
};

}  // namespace kelvamoor

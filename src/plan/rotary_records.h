// What a configuration's rotary embedding adds to a file for inference
// engines: the rotated part of a head, and its scaling as the engines take
// it (records, or a tensor of frequency divisors), or a note when they
// cannot be told.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "gguf_writer/gguf_writer.h"
#include "hf_config/hf_config.h"
#include "plan/conversion_plan.h"

namespace kelvamoor {

struct RotaryRecords {
    // "rope.dimension_count", then the scaling records: what follows
    // "rope.freq_base".
    std::vector<GgufKv> records;
    // The values of "rope_freqs.weight", for a scaling that the engines
    // take as a tensor: value i is what base frequency i is divided by.
    // Empty for the others.
    std::vector<float> frequency_divisors;
    // The scaling could not be written.
    std::optional<EngineNote> note;
};

// From "head_dim" (or the hidden size over the head count), times
// "partial_rotary_factor" where the configuration gives one, and from
// "rope_scaling" (whose type is its "rope_type", else its "type"):
// - "llama3": the divisors (one per rotated pair), no scaling records;
// - "linear": the type and the factor;
// - "yarn": the type, the factor, the original context length when given,
//   and an attention factor only when the configuration gives its own
//   (as the engines apply yarn's temperature 0.1·ln f + 1 themselves);
// - "default", null or no "rope_scaling": nothing;
// - "dynamic", another type, or a known one with a value missing or
//   unusable: nothing, and a note.
// `arch` is the lower-case name the keys start with. Nothing at all when
// the head size cannot be computed (the generic records stop the run).
RotaryRecords rotary_records(const HfConfig& config, std::string_view arch);

}  // namespace kelvamoor

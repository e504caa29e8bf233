// The families the engine profile knows, as data: for each, what a file
// that inference engines load and compute right holds beyond the exact
// one. Looked up once per conversion by the configuration's class name;
// the plan applies a row the same way for every family.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "gguf_writer/gguf_writer.h"
#include "hf_config/hf_config.h"
#include "plan/conversion_plan.h"
#include "plan/experts.h"
#include "tensor_name_map/tensor_name_map.h"

namespace kelvamoor {

// The kind of a record taken from the configuration.
enum class RecordKind {
    U32,  // an unsigned integer, its low 32 bits
    F32,  // any number, as the nearest single-precision float
};

// A configuration value written as a record of the family.
struct ConfigRecord {
    std::string_view config_key;  // in the merged view: text_config over the top level
    std::string_view suffix;      // of the record's key, after "{arch}."
    RecordKind kind;
};

// The experts of a mixture-of-experts family: each projection's experts of
// a layer are stored as one tensor, expert 0 first.
struct ExpertLayout {
    // Empty for a dense family.
    std::span<const ExpertProjection> projections = {};
    // The configuration key of the number of experts per layer.
    std::string_view count_key = {};
    // Whether the engines renormalise the routing weights of the chosen
    // experts for this architecture, whatever the model says (its
    // "norm_topk_prob"); nothing: the model has no say.
    std::optional<bool> renormalised = {};
};

// One family. Every column but the first two may be left empty; a new
// column takes a default that leaves the existing rows as they are.
struct EngineFamily {
    // The configuration class names of the family.
    std::span<const std::string_view> classes;
    // Its GGUF architecture, as the registry gives it for those classes.
    std::string_view arch;
    // Names beyond the common ones, consulted before them: renamed norms,
    // biases, fused projections, prefixes read as "model.". A checkpoint
    // tensor that still has no name is left out, with a note each.
    NameLayout names = {};
    // Checkpoint name prefixes of the image side of a multimodal
    // checkpoint: its tensors are left out with one note for them all.
    std::span<const std::string_view> image_prefixes = {};
    // Roles (GGUF names without their layer) of the tensors stored as
    // 1 + w: norm weights for a family that scales by 1 + w.
    std::span<const std::string_view> plus_one = {};
    // The query and key rows (and their biases') paired within each head,
    // for a rotary embedding that turns adjacent values.
    bool pair_rotary_rows = false;
    // Configuration values written as records, after "general.file_type";
    // one the configuration lacks, or gives null or of another kind, is
    // not written.
    std::span<const ConfigRecord> records = {};
    // Values the family's configuration takes for keys its config.json may
    // leave out (the records are written from them).
    std::span<const ConfigDefault> config_defaults = {};
    // Roles stored as F32 in every output type, matrices among them: the
    // routers of the experts, small and steering every token.
    std::span<const std::string_view> f32_roles = {};
    // The experts of a mixture-of-experts family.
    ExpertLayout experts = {};
};

// Every family of the table, in table order.
std::span<const EngineFamily> engine_families();

// The family of a configuration class (matched whole, byte for byte), or
// nothing.
const EngineFamily* engine_family(std::string_view class_name);

// The family's own records, in table order, with keys starting with
// `arch` (lower case).
std::vector<GgufKv> family_records(const EngineFamily& family, const HfConfig& config, std::string_view arch);

// The number of experts per layer of a mixture-of-experts family; fails
// when the configuration does not give it as a non-negative integer.
Result<uint64_t> expert_count(const EngineFamily& family, const HfConfig& config);

// A note when the model's "norm_topk_prob" (a boolean; the class's default
// when its config.json leaves it out) differs from what the engines do for
// the architecture `arch`; nothing when they agree or cannot differ.
std::optional<EngineNote> routing_note(const EngineFamily& family, const HfConfig& config, std::string_view arch);

}  // namespace kelvamoor

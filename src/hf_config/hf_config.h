// The model's config.json: the document, a merged view of the top level
// and "text_config", and typed getters with alias keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_fwd.h"
#include "common/run_error.h"

namespace kelvamoor {

// The value a family's configuration takes for a key its config.json
// leaves out, as JSON text.
struct ConfigDefault {
    std::string_view key;
    std::string_view json;
};

class HfConfig {
public:
    // Parses the text of config.json.
    static Result<HfConfig> parse(std::string_view text);

    // First element of the top-level "architectures" array.
    Result<std::string> architecture() const;
    // Value under exactly this key in the merged view, or nullptr. Reading
    // it takes common/json.h.
    const Json* get(std::string_view key) const;
    // This configuration with the defaults for the keys its merged view
    // lacks (a key present with any value, null included, keeps it). A
    // default that is not JSON is left out.
    HfConfig with_defaults(std::span<const ConfigDefault> defaults) const;

    Result<uint64_t> num_layers() const;
    Result<uint64_t> hidden_size() const;
    Result<uint64_t> num_attention_heads() const;
    Result<uint64_t> num_kv_heads() const;
    std::optional<uint64_t> intermediate_size() const;
    std::optional<double> rms_norm_eps() const;
    std::optional<double> layer_norm_eps() const;
    std::optional<uint64_t> context_length() const;
    std::optional<double> rope_theta() const;
    std::optional<uint64_t> vocab_size() const;
    // "head_dim", else hidden size / head count; fails when that divides by 0.
    Result<uint64_t> head_dim() const;

private:
    // The parsed document and its merged view, never changed once parsed:
    // copies share them. Kept out of this header, which most of the
    // program includes, so that only the sources reading values pay for
    // the JSON library. Nothing for a default-constructed configuration.
    struct Document;
    std::shared_ptr<const Document> doc_;
};

}  // namespace kelvamoor

#include "hf_config/hf_config.h"
// Placeholder until the configuration reader lands.
namespace kelvamoor {
Result<HfConfig> HfConfig::load(const std::string&) { return fail("not implemented"); }
Result<HfConfig> HfConfig::parse(std::string_view) { return fail("not implemented"); }
Result<std::string> HfConfig::architecture() const { return fail("not implemented"); }
const Json* HfConfig::get(std::string_view) const { return nullptr; }
Result<uint64_t> HfConfig::num_layers() const { return fail("not implemented"); }
Result<uint64_t> HfConfig::hidden_size() const { return fail("not implemented"); }
Result<uint64_t> HfConfig::num_attention_heads() const { return fail("not implemented"); }
Result<uint64_t> HfConfig::num_kv_heads() const { return fail("not implemented"); }
std::optional<uint64_t> HfConfig::intermediate_size() const { return std::nullopt; }
std::optional<double> HfConfig::rms_norm_eps() const { return std::nullopt; }
std::optional<double> HfConfig::layer_norm_eps() const { return std::nullopt; }
std::optional<uint64_t> HfConfig::context_length() const { return std::nullopt; }
std::optional<double> HfConfig::rope_theta() const { return std::nullopt; }
std::optional<uint64_t> HfConfig::vocab_size() const { return std::nullopt; }
Result<uint64_t> HfConfig::head_dim() const { return fail("not implemented"); }
}  // namespace kelvamoor

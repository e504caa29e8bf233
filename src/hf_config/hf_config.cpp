/*
 * Parses the text of config.json once into a document that copies of the configuration share, then
 * answers typed questions from it. parse() fills two views: the document as read, which
 * architecture() consults, and a flat key map, which get() and through it the other getters
 * consult. Each getter with aliases walks its key list, takes one value and converts it; the
 * required ones turn a missing result into an error, the optional ones return nothing.
 * with_defaults() builds a new document, so configurations made earlier keep their answers.
 */
#include "hf_config/hf_config.h"

#include <array>
#include <map>

#include "common/json.h"

namespace kelvamoor {

namespace {

// Alias keys, in lookup order: the first key present decides.
constexpr std::array<std::string_view, 4> kLayerKeys = {"num_hidden_layers", "n_layers", "n_layer",
                                                        "num_layers"};
constexpr std::array<std::string_view, 3> kHiddenKeys = {"hidden_size", "n_embd", "dim"};
constexpr std::array<std::string_view, 3> kHeadKeys = {"num_attention_heads", "n_head", "n_heads"};
constexpr std::array<std::string_view, 2> kKvHeadKeys = {"num_key_value_heads", "n_kv_heads"};
constexpr std::array<std::string_view, 3> kIntermediateKeys = {"intermediate_size", "n_inner",
                                                               "hidden_dim"};
constexpr std::array<std::string_view, 2> kRmsEpsKeys = {"rms_norm_eps", "norm_eps"};
constexpr std::array<std::string_view, 3> kLayerNormEpsKeys = {"layer_norm_eps", "layer_norm_epsilon",
                                                               "norm_epsilon"};
constexpr std::array<std::string_view, 4> kContextKeys = {"max_position_embeddings", "n_ctx",
                                                          "n_positions", "model_max_length"};
constexpr std::array<std::string_view, 2> kRopeThetaKeys = {"rope_theta", "rotary_emb_base"};
constexpr std::array<std::string_view, 1> kVocabKeys = {"vocab_size"};

constexpr std::string_view kNoLayers = "В config.json нет числа слоёв";
constexpr std::string_view kNoHidden = "В config.json нет hidden_size";
constexpr std::string_view kNoHeads = "В config.json нет num_attention_heads";
constexpr std::string_view kNoArchitectures = "В config.json отсутствует поле 'architectures'";
constexpr std::string_view kZeroHeads =
    "В config.json num_attention_heads равно 0 и нет head_dim — размер головы не вычислить";

}  // namespace

// `merged` holds its own copies of the values, so overriding a key there leaves `raw` as it was
// read. std::less<> lets find() take a string_view without building a std::string.
struct HfConfig::Document {
    Json raw;
    std::map<std::string, Json, std::less<>> merged;
};

// A valid document that is not an object, such as [], still parses: its merged view stays empty,
// and the required getters then report their own missing keys.
Result<HfConfig> HfConfig::parse(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return fail("config.json: битый JSON: " + parsed.error());

    auto doc = std::make_shared<Document>();
    doc->raw = std::move(*parsed);
    if (doc->raw.is_object()) {
        for (const auto& [key, value] : doc->raw.items()) doc->merged.insert_or_assign(key, value);
        // The language model's own settings override the top level, one level deep.
        auto text_config = doc->raw.find("text_config");
        if (text_config != doc->raw.end() && text_config->is_object()) {
            // Running after the top-level loop is what gives these values precedence: hidden_size
            // 4096 outside and 2048 in here leaves 2048.
            for (const auto& [key, value] : text_config->items()) doc->merged.insert_or_assign(key, value);
        }
    }
    HfConfig cfg;
    cfg.doc_ = std::move(doc);
    return cfg;
}

Result<std::string> HfConfig::architecture() const {
    // Looks in `raw`, so an "architectures" list inside text_config cannot replace the outer one.
    if (doc_ && doc_->raw.is_object()) {
        auto it = doc_->raw.find("architectures");
        if (it != doc_->raw.end() && it->is_array() && !it->empty() && it->front().is_string()) {
            return it->front().get<std::string>();
        }
    }
    return fail(std::string(kNoArchitectures));
}

// The pointer leads into the shared document and stays valid only while some configuration still
// holds that document.
const Json* HfConfig::get(std::string_view key) const {
    if (!doc_) return nullptr;
    auto it = doc_->merged.find(key);
    return it == doc_->merged.end() ? nullptr : &it->second;
}

HfConfig HfConfig::with_defaults(std::span<const ConfigDefault> defaults) const {
    // A deep copy, because other configurations may share the current document.
    auto doc = std::make_shared<Document>(doc_ ? *doc_ : Document{});
    for (const ConfigDefault& d : defaults) {
        // Compares the exact key, not its aliases: with n_embd 768 in the file, a default for
        // hidden_size is still added, and hidden_size() finds it first. Of two defaults for one
        // key, the first that parses stays.
        if (doc->merged.contains(d.key)) continue;
        if (auto value = parse_json(d.json)) doc->merged.emplace(std::string(d.key), std::move(*value));
    }
    HfConfig cfg;
    cfg.doc_ = std::move(doc);
    return cfg;
}

namespace {

// The value of the first alias present, whatever its kind.
template <size_t N>
const Json* first_present(const HfConfig& cfg, const std::array<std::string_view, N>& keys) {
    // A null counts as present and ends the search: hidden_size null beside n_embd 768 yields the
    // null, which the typed getters treat as no value.
    for (auto key : keys) {
        if (const Json* v = cfg.get(key)) return v;
    }
    return nullptr;
}

template <size_t N>
std::optional<uint64_t> alias_u64(const HfConfig& cfg, const std::array<std::string_view, N>& keys) {
    const Json* v = first_present(cfg, keys);
    return v ? json_u64(*v) : std::nullopt;
}

template <size_t N>
std::optional<double> alias_number(const HfConfig& cfg, const std::array<std::string_view, N>& keys) {
    const Json* v = first_present(cfg, keys);
    return v ? json_number(*v) : std::nullopt;
}

// `missing` is the error both for an absent key and for a value json_u64 turns down, such as -1 or
// 12.5.
template <size_t N>
Result<uint64_t> required_u64(const HfConfig& cfg, const std::array<std::string_view, N>& keys,
                              std::string_view missing) {
    if (auto v = alias_u64(cfg, keys)) return *v;
    return fail(std::string(missing));
}

}  // namespace

Result<uint64_t> HfConfig::num_layers() const { return required_u64(*this, kLayerKeys, kNoLayers); }
Result<uint64_t> HfConfig::hidden_size() const { return required_u64(*this, kHiddenKeys, kNoHidden); }
Result<uint64_t> HfConfig::num_attention_heads() const { return required_u64(*this, kHeadKeys, kNoHeads); }

// Without a usable count of its own this equals the head count, so 32 heads give 32, and a failure
// here is the one for the heads.
Result<uint64_t> HfConfig::num_kv_heads() const {
    if (auto v = alias_u64(*this, kKvHeadKeys)) return *v;
    return num_attention_heads();
}

std::optional<uint64_t> HfConfig::intermediate_size() const { return alias_u64(*this, kIntermediateKeys); }
std::optional<double> HfConfig::rms_norm_eps() const { return alias_number(*this, kRmsEpsKeys); }
std::optional<double> HfConfig::layer_norm_eps() const { return alias_number(*this, kLayerNormEpsKeys); }
std::optional<uint64_t> HfConfig::context_length() const { return alias_u64(*this, kContextKeys); }
std::optional<double> HfConfig::rope_theta() const { return alias_number(*this, kRopeThetaKeys); }
std::optional<uint64_t> HfConfig::vocab_size() const { return alias_u64(*this, kVocabKeys); }

Result<uint64_t> HfConfig::head_dim() const {
    if (const Json* v = get("head_dim")) {
        // A null or non-integer head_dim falls through to the division.
        if (auto d = json_u64(*v)) return *d;
    }
    auto hidden = hidden_size();
    if (!hidden) return std::unexpected(hidden.error());
    auto heads = num_attention_heads();
    if (!heads) return std::unexpected(heads.error());
    if (*heads == 0) return fail(std::string(kZeroHeads));
    // Integer division drops the remainder: 4096 / 32 is 128, 100 / 3 is 33.
    return *hidden / *heads;
}

}  // namespace kelvamoor

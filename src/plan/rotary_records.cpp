/*
 * Works out the rotary position records of one model from its configuration. The rotated width of
 * a head is computed and recorded first; then the scaling type is read from "rope_scaling" and
 * looked up in a table of handlers. The matching handler gets a Scaling, which bundles the inputs
 * with a reference to the result, and appends records, fills the frequency divisors or leaves a
 * note. Handlers that need parameters check them all before writing, so a note about an unusable
 * value never comes with half a scaling.
 */
#include "plan/rotary_records.h"

#include <cmath>
#include <numbers>

#include "common/json.h"

namespace kelvamoor {

namespace {

// The rotary base the families of the profile take when the configuration
// gives none.
constexpr double kDefaultRopeTheta = 10000.0;

// A value of the scaling object: nothing when absent or null.
const Json* field(const Json& scaling, std::string_view key) {
    // The pointer refers into the given object, so it is valid only while the configuration lives.
    auto it = scaling.find(key);
    if (it == scaling.end() || it->is_null()) return nullptr;
    return &*it;
}

// A positive finite number under `key`, or nothing.
std::optional<double> positive(const Json& scaling, std::string_view key) {
    const Json* v = field(scaling, key);
    if (!v) return std::nullopt;
    auto x = json_number(*v);
    // Absent and unusable values both come back as nothing; a caller that must tell them apart
    // asks field() first, as yarn does for "attention_factor".
    if (!x || !std::isfinite(*x) || *x <= 0) return std::nullopt;
    return x;
}

// Holds references and views only, so it must not outlive the rotary_records call that builds it.
struct Scaling {
    const HfConfig& config;
    const Json& params;
    std::string_view arch;
    std::string_view type;
    uint64_t rotary_dims;
    RotaryRecords& out;

    void add(std::string_view suffix, GgufValue value) { out.records.push_back({arch_key(arch, suffix), std::move(value)}); }
    // Returns void so that a handler can leave with `return s.unusable(...)`; `key` names the
    // value that stopped it.
    void unusable(std::string_view key) {
        out.note = EngineNote{EngineNote::Kind::RopeScalingUnusable, std::string(type), std::string(key)};
    }
};

void linear(Scaling& s) {
    const auto factor = positive(s.params, "factor");
    if (!factor) return s.unusable("factor");
    s.add("rope.scaling.type", GgufValue::string("linear"));
    s.add("rope.scaling.factor", GgufValue::f32(static_cast<float>(*factor)));
}

void yarn(Scaling& s) {
    const auto factor = positive(s.params, "factor");
    if (!factor) return s.unusable("factor");
    std::optional<uint64_t> original;
    if (const Json* v = field(s.params, "original_max_position_embeddings")) {
        original = json_u64(*v);
        if (!original) return s.unusable("original_max_position_embeddings");
    }
    // An absent factor is fine and writes no record, while one that is present but not positive
    // drops the whole scaling.
    std::optional<double> attention;
    if (field(s.params, "attention_factor")) {
        attention = positive(s.params, "attention_factor");
        if (!attention) return s.unusable("attention_factor");
    }
    s.add("rope.scaling.type", GgufValue::string("yarn"));
    s.add("rope.scaling.factor", GgufValue::f32(static_cast<float>(*factor)));
    if (original) s.add("rope.scaling.original_context_length", GgufValue::u32(static_cast<uint32_t>(*original)));
    if (attention) {
        // The temperature the engines multiply by on their own.
        const double temperature = *factor > 1 ? 0.1 * std::log(*factor) + 1.0 : 1.0;
        // The configuration gives the total factor, so the temperature is divided out to keep it
        // from being applied twice. With factor 4 the temperature is 0.1 · 1.386 + 1 = 1.1386, and
        // an attention factor of 1.0 is written as about 0.878.
        s.add("rope.scaling.attn_factor", GgufValue::f32(static_cast<float>(*attention / temperature)));
    }
}

// Frequencies whose wavelength is shorter than L/h keep their value, those
// longer than L/l are divided by the factor, and those between move
// smoothly from one to the other.
void llama3(Scaling& s) {
    const auto factor = positive(s.params, "factor");
    if (!factor) return s.unusable("factor");
    const auto low = positive(s.params, "low_freq_factor");
    if (!low) return s.unusable("low_freq_factor");
    const auto high = positive(s.params, "high_freq_factor");
    // The strict order keeps `high - low` above zero, which the interpolation below divides by.
    if (!high || *high <= *low) return s.unusable("high_freq_factor");
    const Json* original_v = field(s.params, "original_max_position_embeddings");
    const auto original = original_v ? json_u64(*original_v) : std::nullopt;
    if (!original || *original == 0) return s.unusable("original_max_position_embeddings");

    const double theta = s.config.rope_theta().value_or(kDefaultRopeTheta);
    // With a base above 1 the wavelengths grow with i, from 2π at i = 0.
    if (!std::isfinite(theta) || theta <= 1) return s.unusable("rope_theta");
    const double context = static_cast<double>(*original);
    // With context 8192, low 1 and high 4, the limits are 8192 and 2048 positions.
    const double low_wavelength = context / *low, high_wavelength = context / *high;
    const uint64_t pairs = s.rotary_dims / 2;
    s.out.frequency_divisors.reserve(pairs);
    for (uint64_t i = 0; i < pairs; ++i) {
        const double freq =
            std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(s.rotary_dims));
        const double wavelength = 2.0 * std::numbers::pi / freq;
        double divisor;
        if (wavelength < high_wavelength) {
            divisor = 1.0;
        } else if (wavelength > low_wavelength) {
            divisor = *factor;
        } else {
            // `smooth` runs from 0 at the low limit to 1 at the high one, so the divisor meets
            // both neighbours without a jump. With the limits above, factor 8 and wavelength 4096,
            // smooth is (2 - 1) / 3 = 1/3 and the divisor is 1 / ((2/3) / 8 + 1/3) = 2.4.
            const double smooth = (context / wavelength - *low) / (*high - *low);
            divisor = 1.0 / ((1.0 - smooth) / *factor + smooth);
        }
        s.out.frequency_divisors.push_back(static_cast<float>(divisor));
    }
}

// Writes no scaling records; the note carries the context length in decimal, or an empty text when
// the configuration has none.
void dynamic(Scaling& s) {
    const auto context = s.config.context_length();
    s.out.note = EngineNote{EngineNote::Kind::RopeScalingDynamic, std::string(s.type),
                            context ? std::to_string(*context) : std::string()};
}

// Gives "default" a row in the table, so that it is not reported as an unknown type.
void nothing(Scaling&) {}

// The scaling types the profile knows, with what each gives.
struct ScalingType {
    std::string_view name;
    void (*apply)(Scaling&);
};
constexpr ScalingType kScalingTypes[] = {
    {"default", nothing}, {"linear", linear}, {"yarn", yarn}, {"llama3", llama3}, {"dynamic", dynamic},
};

// The rotated part of a head: all of it, or the configuration's fraction.
uint64_t rotary_dims(const HfConfig& config, uint64_t head_dim) {
    const Json* v = config.get("partial_rotary_factor");
    const auto fraction = v ? json_number(*v) : std::nullopt;
    // A missing or out-of-range fraction means the whole head rotates; the negated test also turns
    // away NaN.
    if (!fraction || !(*fraction > 0 && *fraction <= 1)) return head_dim;
    // The product is cut down to a whole number: 50 · 0.25 = 12.5 gives 12.
    return static_cast<uint64_t>(static_cast<double>(head_dim) * *fraction);
}

}  // namespace

RotaryRecords rotary_records(const HfConfig& config, std::string_view arch) {
    RotaryRecords out;
    const auto head_dim = config.head_dim();
    if (!head_dim) return out;
    const uint64_t dims = rotary_dims(config, *head_dim);
    // Pushed before the scaling is looked at, so it is there even when the scaling ends in a note.
    out.records.push_back({arch_key(arch, "rope.dimension_count"), GgufValue::u32(static_cast<uint32_t>(dims))});

    const Json* params = config.get("rope_scaling");
    if (!params || params->is_null()) return out;
    // "rope_type" decides when it is there, whatever it holds.
    std::string type;
    if (params->is_object()) {
        const Json* t = field(*params, "rope_type");
        // A "rope_type" that is present but null still blocks "type"; the type then stays empty
        // and ends as unknown.
        if (!t && !params->contains("rope_type")) t = field(*params, "type");
        if (t && t->is_string()) type = t->get<std::string>();
    }
    for (const ScalingType& known : kScalingTypes) {
        if (known.name != type) continue;  // a type names an object
        Scaling s{config, *params, arch, known.name, dims, out};
        known.apply(s);
        return out;
    }
    out.note = EngineNote{EngineNote::Kind::RopeScalingUnknown, type};
    return out;
}

}  // namespace kelvamoor

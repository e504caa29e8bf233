/*
 * Supplies the LFM2 hooks: a reshaping rule for convolution kernels and the records only this
 * family needs. The converter reaches them through the constant kLfm2Handler, whose function
 * pointers lead to fix_tensor and records. The records function reads the configuration in a fixed
 * order, stops at the first missing required setting, and gets the feed-forward width from
 * lfm2_feed_forward_length, which can also be called on its own. Nothing here keeps state between
 * calls.
 */
#include "arch_handlers/lfm2.h"

#include <array>
#include <limits>

#include "common/json.h"
#include "gguf_writer/gguf_writer.h"
#include "hf_config/hf_config.h"

namespace kelvamoor {

namespace {

// These are short tags, not record keys: "head_count_kv" stands for "attention.head_count_kv" in
// the output. Keep the list in step with what the records function writes.
constexpr std::array<std::string_view, 3> kProvidedKeys = {"head_count_kv", "feed_forward_length",
                                                           "layer_norm_rms_eps"};
constexpr std::array<std::string_view, 1> kKeepF32Patterns = {"shortconv.conv.weight"};

constexpr std::string_view kNoLayerTypes =
    "В config.json LFM2 отсутствует 'layer_types' — без него нельзя определить, какие слои conv, а "
    "какие attention.";
constexpr std::string_view kNoConvCache = "В config.json LFM2 отсутствует 'conv_L_cache'";
constexpr std::string_view kZeroMultipleOf =
    "В config.json LFM2 'block_multiple_of' равно 0 — feed_forward_length не округлить";

// An absent key and a value that json_u64 does not accept both give nothing, so callers treat them
// alike.
std::optional<uint64_t> key_u64(const HfConfig& cfg, std::string_view key) {
    const Json* v = cfg.get(key);
    return v ? json_u64(*v) : std::nullopt;
}

std::optional<double> key_number(const HfConfig& cfg, std::string_view key) {
    const Json* v = cfg.get(key);
    return v ? json_number(*v) : std::nullopt;
}

// A product of the width adjustment as an unsigned width: truncated toward
// zero, saturating at both ends.
uint64_t saturating_u64(double v) {
    // 2^64 is exact in double; every smaller non-negative double converts
    // without overflow.
    constexpr double kTwo64 = 18446744073709551616.0;
    if (!(v > 0.0)) return 0;  // negative, zero or NaN
    if (v >= kTwo64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

}  // namespace

// With a base of 1000, a multiplier of 1.5 and a multiple of 256, the width goes 2000 / 3 = 666,
// then 999, then up to 1024. An empty optional is a success, not a failure.
Result<std::optional<uint64_t>> lfm2_feed_forward_length(const HfConfig& config) {
    std::optional<uint64_t> base = key_u64(config, "block_ff_dim");
    if (!base) base = config.intermediate_size();
    if (!base) return std::optional<uint64_t>();

    const Json* adjust = config.get("block_auto_adjust_ff_dim");
    // Only a real JSON true turns the adjustment on; an absent flag or one of another type leaves
    // the base width as it is.
    if (!adjust || !adjust->is_boolean() || !adjust->get<bool>()) return base;

    // Unsigned 64-bit arithmetic throughout: 2 * b and w + r - 1 wrap
    // modulo 2^64, and the record keeps the low 32 bits of the result.
    const uint64_t b = *base;
    uint64_t w = (2 * b) / 3;
    if (auto m = key_number(config, "block_ffn_dim_multiplier")) {
        w = saturating_u64(*m * static_cast<double>(w));
    }
    if (auto r = key_u64(config, "block_multiple_of")) {
        // Tested before the division below, and only when the adjustment is on.
        if (*r == 0) return fail(std::string(kZeroMultipleOf));
        w = (w + *r - 1) / *r * *r;
    }
    return std::optional<uint64_t>(w);
}

namespace {

std::vector<uint64_t> fix_tensor(std::string_view gguf_name, std::vector<uint64_t> shape) {
    // The short convolution's kernel is stored as (channels, 1, width); the
    // unit middle axis carries no data.
    if (gguf_name.find("conv.conv") != std::string_view::npos && shape.size() == 3 && shape[1] == 1) {
        // Dropping an axis of length 1 keeps the element count, so the stored bytes still fit:
        // (1024, 1, 3) becomes (1024, 3).
        return {shape[0], shape[2]};
    }
    return shape;
}

Result<std::vector<GgufKv>> records(const HfConfig& config, std::string_view arch) {
    std::vector<GgufKv> out;
    const Json* layer_types = config.get("layer_types");
    if (!layer_types || !layer_types->is_array()) return fail(std::string(kNoLayerTypes));
    auto kv = config.num_kv_heads();
    if (!kv) return std::unexpected(kv.error());
    std::vector<uint32_t> per_layer;
    per_layer.reserve(layer_types->size());
    // One entry per layer, in order: with 8 key-value heads, ["conv", "full_attention"] gives [0,
    // 8]. The type is checked first because get_ref throws on a value that is not a string.
    for (const Json& entry : *layer_types) {
        const bool conv = entry.is_string() && entry.get_ref<const std::string&>() == "conv";
        per_layer.push_back(conv ? 0u : static_cast<uint32_t>(*kv));
    }
    out.push_back({arch_key(arch, "attention.head_count_kv"), GgufValue::array_u32(std::move(per_layer))});

    auto l_cache = key_u64(config, "conv_L_cache");
    if (!l_cache) return fail(std::string(kNoConvCache));
    out.push_back({arch_key(arch, "shortconv.l_cache"), GgufValue::u32(static_cast<uint32_t>(*l_cache))});

    // "norm_eps" wins over the general setting; with neither, the record is left out and the run
    // goes on.
    std::optional<double> eps = key_number(config, "norm_eps");
    if (!eps) eps = config.rms_norm_eps();
    if (eps) {
        out.push_back({arch_key(arch, "attention.layer_norm_rms_epsilon"), GgufValue::f32(static_cast<float>(*eps))});
    }

    auto width = lfm2_feed_forward_length(config);
    if (!width) return std::unexpected(width.error());
    // The outer result carries a failure, the inner optional a missing width, which only omits the
    // record.
    if (*width) {
        out.push_back({arch_key(arch, "feed_forward_length"), GgufValue::u32(static_cast<uint32_t>(**width))});
    }
    return out;
}

constexpr ArchHandler kLfm2Handler{kProvidedKeys, kKeepF32Patterns, &fix_tensor, &records};

}  // namespace

const ArchHandler& lfm2_handler() { return kLfm2Handler; }

}  // namespace kelvamoor

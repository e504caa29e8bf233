/*
 * Finds the scale of each 8-bit float weight by name and works out which part of the weight each
 * scale value covers. pair_float8_scales first indexes the tensors by name, so a weight and its
 * scale may come in either order and from different shards, then sorts them in a second pass.
 * scale_for checks element type, byte length and shape, using the block size that
 * float8_block_size reads from the configuration. The first failure ends the pairing.
 */
#include "plan/float8_scales.h"

#include <string_view>

#include "common/json.h"
#include "common/text.h"

namespace kelvamoor {

namespace {

constexpr std::string_view kWeight = ".weight";
constexpr std::string_view kBlockScale = ".weight_scale_inv";
constexpr std::string_view kScale = ".weight_scale";
constexpr std::string_view kInputScale = ".input_scale";

std::string shape_text(const std::vector<uint64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// The remainder test rounds up without forming a + b - 1, which could overflow: 130 over 128 gives
// 1 + 1 = 2. b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The weight a scale belongs to: "X.weight" for "X.weight_scale_inv" and
// "X.weight_scale".
std::optional<std::string> weight_of_scale(std::string_view name) {
    // Neither suffix is an ending of the other, so their order here does not matter.
    for (std::string_view suffix : {kBlockScale, kScale}) {
        if (name.ends_with(suffix)) return std::string(name.substr(0, name.size() - suffix.size())) + std::string(kWeight);
    }
    return std::nullopt;
}

// The weight seen as a matrix: its first dimension's rows of the rest's
// values (a single value for a tensor without dimensions).
std::pair<uint64_t, uint64_t> matrix_of(const std::vector<uint64_t>& shape) {
    if (shape.empty()) return {1, 1};
    uint64_t cols = 1;
    // A shape of [3, 4, 5] becomes 3 rows of 20 values.
    for (size_t i = 1; i < shape.size(); ++i) cols *= shape[i];
    return {shape[0], cols};
}

// The values a shape holds, or nothing when they overflow.
std::optional<uint64_t> count_of(const std::vector<uint64_t>& shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) {
        if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
    }
    return n;
}

RunError misfit(const TensorEntry& weight, const TensorEntry& scale, std::string_view why) {
    return RunError{"масштаб " + escape_controls(scale.name) + " " + escape_controls(scale.dtype) +
                    shape_text(scale.shape) + " не подходит к тензору " + escape_controls(weight.name) + " " +
                    escape_controls(weight.dtype) + shape_text(weight.shape) + ": " + std::string(why)};
}

// The scale laid over the weight, or why it does not fit.
Result<ScaleSource> scale_for(const ShardTensor& weight, const ShardTensor& scale, bool blocks,
                              std::optional<std::pair<uint64_t, uint64_t>> block) {
    const TensorEntry& w = *weight.entry;
    const TensorEntry& s = *scale.entry;
    const auto type = parse_dtype(s.dtype);
    if (!type || (*type != DType::F32 && *type != DType::BF16 && *type != DType::F16)) {
        return std::unexpected(misfit(w, s, "масштаб должен быть F32, BF16 или F16"));
    }
    const auto values = count_of(s.shape);
    // The byte length of the scale has to agree with its shape: a BF16 scale of shape [4] must
    // take 4 * 2 = 8 bytes.
    if (!values || !count_of(w.shape) || *values * dtype_size(*type) != s.nbytes()) {
        return std::unexpected(misfit(w, s, "размер данных масштаба не сходится с его формой"));
    }
    const auto [rows, cols] = matrix_of(w.shape);
    // Starts with one block as large as the whole matrix; the cases below narrow it.
    ScaleSource out{scale.shard, s, *type, rows, cols, rows, cols};
    if (blocks) {
        if (!block) return std::unexpected(misfit(w, s, "в config.json нет quantization_config.weight_block_size"));
        const auto [b0, b1] = *block;
        if (w.shape.size() != 2) return std::unexpected(misfit(w, s, "блочный масштаб бывает только у матрицы"));
        // Blocks at the far edges may be partial, hence the rounding up: a [300, 500] weight in
        // blocks of 128 by 128 needs a scale of [3, 4].
        const std::vector<uint64_t> want = {ceil_div(rows, b0), ceil_div(cols, b1)};
        if (s.shape != want) {
            return std::unexpected(misfit(w, s, "ожидается " + shape_text(want) + " для блоков " +
                                                      std::to_string(b0) + "×" + std::to_string(b1)));
        }
        out.block_rows = b0;
        out.block_cols = b1;
        return out;
    }
    if (*values == 1) return out;  // one scale for the whole tensor
    const bool per_row = s.shape == std::vector<uint64_t>{rows} || s.shape == std::vector<uint64_t>{rows, 1};
    if (!per_row || w.shape.empty()) {
        return std::unexpected(misfit(w, s, "ожидается одно значение или по одному на строку"));
    }
    // block_cols stays at cols, so each block is one whole row: a [6, 4] weight with a [6] or [6,
    // 1] scale has blocks of 1 by 4.
    out.block_rows = 1;
    return out;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> float8_block_size(const HfConfig& config) {
    const Json* q = config.get("quantization_config");
    if (!q || !q->is_object()) return std::nullopt;
    const auto it = q->find("weight_block_size");
    if (it == q->end() || !it->is_array() || it->size() != 2) return std::nullopt;
    const auto rows = json_u64((*it)[0]), cols = json_u64((*it)[1]);
    // ceil_div divides by both numbers, so a zero counts as no block size. That becomes an error
    // only once a weight with a block scale turns up.
    if (!rows || !cols || *rows == 0 || *cols == 0) return std::nullopt;
    return std::pair{*rows, *cols};
}

Result<Float8Scales> pair_float8_scales(std::span<const ShardTensor> tensors,
                                        std::optional<std::pair<uint64_t, uint64_t>> block) {
    Float8Scales out;
    // The keys view the entries' own names and the values point into tensors, so the map is for
    // use within this call. emplace keeps the first of two equal names.
    std::map<std::string_view, const ShardTensor*> by_name;
    for (const ShardTensor& t : tensors) by_name.emplace(t.entry->name, &t);
    auto find = [&](const std::string& name) -> const ShardTensor* {
        const auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    };

    for (const ShardTensor& t : tensors) {
        const std::string_view name = t.entry->name;
        if (name.ends_with(kInputScale)) {
            out.beside.emplace(name);
            continue;
        }
        if (const auto weight = weight_of_scale(name)) {
            out.beside.emplace(name);
            const ShardTensor* w = find(*weight);
            const auto type = w ? parse_dtype(w->entry->dtype, Profile::Engine) : std::nullopt;
            // A weight that exists but is not an 8-bit float also makes its scale an orphan.
            if (!type || !is_float8(*type)) out.orphans.emplace_back(name);
            continue;
        }
        const auto type = parse_dtype(t.entry->dtype, Profile::Engine);
        if (!type || !is_float8(*type)) continue;
        const std::string stem(name.ends_with(kWeight) ? name.substr(0, name.size() - kWeight.size()) : name);
        // The block scale wins when both are present.
        const ShardTensor* scale = find(stem + std::string(kBlockScale));
        const bool blocks = scale != nullptr;
        if (!scale) scale = find(stem + std::string(kScale));
        // An 8-bit float tensor whose name does not end in ".weight" fails here whatever the
        // lookup found.
        if (!scale || !name.ends_with(kWeight)) {
            return fail("у тензора " + escape_controls(name) + " " + escape_controls(t.entry->dtype) +
                        " нет масштаба: ожидается " + escape_controls(stem) + std::string(kBlockScale) + " или " +
                        escape_controls(stem) + std::string(kScale));
        }
        auto source = scale_for(t, *scale, blocks, block);
        if (!source) return std::unexpected(source.error());
        out.by_weight.emplace(std::string(name), std::move(*source));
    }
    return out;
}

}  // namespace kelvamoor

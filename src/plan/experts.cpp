/*
 * Recognises per-expert tensors by their names and gathers them into stacks ordered by expert
 * number. stack_experts passes each tensor name through match_expert, files the hits in one map
 * per stack, and looks for gaps and mismatches only once the whole list has been read, so experts
 * may arrive in any order. The vectors stacks and met grow together and share positions. The
 * result refers to the caller's TensorEntry objects by pointer, so those must outlive it.
 */
#include "plan/experts.h"

#include <map>
#include <string>

#include "common/text.h"

namespace kelvamoor {

namespace {

constexpr std::string_view kLayerPrefix = "model.layers.";

// A plain decimal number at the front of `text`, and what follows it.
std::optional<std::pair<uint64_t, std::string_view>> leading_number(std::string_view text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // With "12.mlp" this yields 12 and ".mlp"; no digits, or a run that parse_plain_u64 rejects,
    // yields nothing.
    unsigned long long n = 0;
    if (digits == 0 || !parse_plain_u64(text.substr(0, digits), n)) return std::nullopt;
    return std::pair{static_cast<uint64_t>(n), text.substr(digits)};
}

std::string shape_text(const std::vector<uint64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

std::string where(const ExpertStack& s, uint64_t expert, const ExpertProjection& p) {
    return "слой " + std::to_string(s.layer) + ", эксперт " + std::to_string(expert) + " (" +
           std::string(p.prefix) + std::to_string(expert) + std::string(p.suffix) + ")";
}

}  // namespace

std::optional<ExpertName> match_expert(std::string_view name, std::span<const ExpertProjection> projections) {
    if (!name.starts_with(kLayerPrefix)) return std::nullopt;
    const auto layer = leading_number(name.substr(kLayerPrefix.size()));
    if (!layer || !layer->second.starts_with('.')) return std::nullopt;
    const std::string_view rest = layer->second.substr(1);
    for (size_t p = 0; p < projections.size(); ++p) {
        if (!rest.starts_with(projections[p].prefix)) continue;
        const auto expert = leading_number(rest.substr(projections[p].prefix.size()));
        // For "model.layers.3.mlp.experts.7.gate_proj.weight" and the prefix "mlp.experts.", the
        // layer is 3, the expert 7 and the remainder ".gate_proj.weight". The remainder must equal
        // the suffix whole; on a mismatch the loop goes on, since projections may share a prefix.
        if (expert && expert->second == projections[p].suffix) return ExpertName{layer->first, expert->first, p};
    }
    return std::nullopt;
}

Result<std::vector<ExpertStack>> stack_experts(std::span<const ShardTensor> tensors,
                                               std::span<const ExpertProjection> projections, uint64_t count) {
    std::vector<ExpertStack> stacks;
    // The experts met, by number, per stack; the count comes from the
    // configuration and is not trusted to size anything.
    std::vector<std::map<uint64_t, ShardTensor>> met;
    std::map<std::pair<uint64_t, size_t>, size_t> index;  // (layer, projection) -> stack
    for (const ShardTensor& t : tensors) {
        const auto name = match_expert(t.entry->name, projections);
        if (!name) continue;
        // stacks.size() is the position a new stack would take; when the key is already there,
        // emplace keeps the earlier position and added is false.
        auto [it, added] = index.emplace(std::pair{name->layer, name->projection}, stacks.size());
        if (added) {
            stacks.push_back({name->layer, name->projection, {}});
            met.emplace_back();
        }
        const ExpertStack& s = stacks[it->second];
        const ExpertProjection& p = projections[name->projection];
        if (name->expert >= count) {
            return fail("эксперты MoE: " + where(s, name->expert, p) + " — номер не меньше числа экспертов " +
                        std::to_string(count));
        }
        if (!met[it->second].emplace(name->expert, t).second) {
            return fail("эксперты MoE: " + where(s, name->expert, p) + " — повторяется");
        }
    }
    for (size_t k = 0; k < stacks.size(); ++k) {
        ExpertStack& s = stacks[k];
        const ExpertProjection& p = projections[s.projection];
        // A count far above the experts met costs little: the first missing number ends the loop.
        for (uint64_t e = 0; e < count; ++e) {
            const auto it = met[k].find(e);
            if (it == met[k].end()) return fail("эксперты MoE: " + where(s, e, p) + " — нет в файлах модели");
            const TensorEntry& entry = *it->second.entry;
            // Expert 0 was found on the first pass, so the map's lowest key is 0 here.
            const TensorEntry& first = *met[k].begin()->second.entry;
            if (entry.dtype != first.dtype || entry.shape != first.shape) {
                return fail("эксперты MoE: " + where(s, e, p) + " — " + escape_controls(entry.dtype) +
                            shape_text(entry.shape) + ", а у эксперта 0 " + escape_controls(first.dtype) +
                            shape_text(first.shape));
            }
            s.experts.push_back(it->second);
        }
    }
    return stacks;
}

}  // namespace kelvamoor

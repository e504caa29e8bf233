#include "vocab/tokenizer_rules.h"

#include <array>
#include <string>
#include <vector>

#include "common/json.h"

namespace kelvamoor {

namespace {

// The regular expressions as tokenizer.json holds them (once its JSON
// escapes are read), byte for byte.

// Qwen2 to Qwen3: digits one by one.
constexpr std::string_view kQwen2Splits[] = {
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
};
// Llama 3 and later: digits in runs of up to three.
constexpr std::string_view kLlamaBpeSplits[] = {
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
};
// DeepSeek V3 and R1: digit runs, then runs of CJK ideographs and kana,
// then the rest. The third expression holds a raw carriage return and line
// feed where the others write them escaped.
constexpr std::string_view kDeepseekV3Splits[] = {
    R"re(\p{N}{1,3})re",
    "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+",
    R"re([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^)re"
    "\r\n"
    R"re(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)re"
    "\r\n"
    R"re(]*|\s*[)re"
    "\r\n"
    R"re(]+|\s+(?!\S)|\s+)re",
};
// gpt-oss: the o200k split, with letter cases and contractions.
constexpr std::string_view kGpt4oSplits[] = {
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
};

constexpr PreTokenizerRule kRules[] = {
    {"qwen2", kQwen2Splits},
    {"llama-bpe", kLlamaBpeSplits},
    {"deepseek-v3", kDeepseekV3Splits},
    {"gpt-4o", kGpt4oSplits},
};

const Json* member(const Json* obj, const char* key) {
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
}

bool is_string(const Json* v, std::string_view text) {
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

// A boolean setting, or `fallback` when it is not given as one.
bool flag(const Json* obj, const char* key, bool fallback) {
    const Json* v = member(obj, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// The steps of a pipeline: the elements of a "Sequence" (under `list`),
// sequences within it opened in place, or the one step itself.
void collect_steps(const Json* step, const char* list, std::vector<const Json*>& out, size_t depth = 0) {
    if (!step || !step->is_object()) {
        out.push_back(step);
        return;
    }
    const Json* inner = member(step, list);
    if (is_string(member(step, "type"), "Sequence") && inner && inner->is_array() && depth < kMaxJsonDepth) {
        for (const Json& s : *inner) collect_steps(&s, list, out, depth + 1);
        return;
    }
    out.push_back(step);
}

std::vector<const Json*> steps(const Json* pipeline, const char* list) {
    std::vector<const Json*> out;
    if (pipeline && !pipeline->is_null()) collect_steps(pipeline, list, out);
    return out;
}

// The expression of a split step that isolates its matches, or nothing.
const std::string* isolating_split(const Json* step) {
    if (!is_string(member(step, "type"), "Split")) return nullptr;
    if (!is_string(member(step, "behavior"), "Isolated") || flag(step, "invert", false)) return nullptr;
    const Json* regex = member(member(step, "pattern"), "Regex");
    if (!regex || !regex->is_string()) return nullptr;
    return &regex->get_ref<const std::string&>();
}

bool is_byte_level(const Json* step) { return is_string(member(step, "type"), "ByteLevel"); }

// A byte-level step that only maps bytes: no prefix space, no expression
// of its own (both are on when not given).
bool is_plain_byte_level(const Json* step) {
    return is_byte_level(step) && !flag(step, "add_prefix_space", true) && !flag(step, "use_regex", true);
}

}  // namespace

std::span<const PreTokenizerRule> pre_tokenizer_rules() { return kRules; }

std::optional<std::string_view> pre_tokenizer_name(const Json* pre_tokenizer) {
    const std::vector<const Json*> found = steps(pre_tokenizer, "pretokenizers");
    if (found.empty() || !is_plain_byte_level(found.back())) return std::nullopt;
    for (const PreTokenizerRule& rule : kRules) {
        if (found.size() != rule.splits.size() + 1) continue;
        bool same = true;
        for (size_t i = 0; same && i < rule.splits.size(); ++i) {
            const std::string* regex = isolating_split(found[i]);
            same = regex && *regex == rule.splits[i];
        }
        if (same) return rule.name;
    }
    return std::nullopt;
}

bool has_byte_level_step(const Json* pre_tokenizer) {
    for (const Json* step : steps(pre_tokenizer, "pretokenizers")) {
        if (is_byte_level(step)) return true;
    }
    return false;
}

bool prepends_space(const Json* normalizer, const Json* pre_tokenizer) {
    for (const Json* step : steps(normalizer, "normalizers")) {
        if (is_string(member(step, "type"), "Prepend") && is_string(member(step, "prepend"), "\u2581")) return true;
    }
    for (const Json* step : steps(pre_tokenizer, "pretokenizers")) {
        if (!is_string(member(step, "type"), "Metaspace")) continue;
        const Json* scheme = member(step, "prepend_scheme");
        if (scheme && scheme->is_string()) {
            if (scheme->get_ref<const std::string&>() != "never") return true;
            continue;
        }
        if (flag(step, "add_prefix_space", true)) return true;
    }
    return false;
}

bool is_byte_token(std::string_view text) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    return text.size() == 6 && text.starts_with("<0x") && hex(text[3]) && hex(text[4]) && text[5] == '>';
}

}  // namespace kelvamoor

// What the steps of a tokenizer.json say about how the tokenizer cuts its
// text, read off its "pre_tokenizer" and "normalizer" objects, for the
// records inference engines read: the name of a known splitting rule, and
// whether a "▁" goes in front of the text.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/json_fwd.h"

namespace kelvamoor {

// A splitting rule the engines know by name: the regular expressions of
// its "Split" steps in order, each cutting the text around its matches,
// followed by a byte-level step that maps bytes to characters and splits
// nothing itself.
struct PreTokenizerRule {
    std::string_view name;
    std::span<const std::string_view> splits;
};

// The known rules.
std::span<const PreTokenizerRule> pre_tokenizer_rules();

// The name of the rule a "pre_tokenizer" object describes: its steps (a
// "Sequence" of them, or one step) must be exactly the rule's, each split
// isolating its matches, not inverted, with the regular expression byte
// for byte, and the byte-level step adding no prefix space and applying no
// expression of its own. Nothing for any other object, or none at all.
std::optional<std::string_view> pre_tokenizer_name(const Json* pre_tokenizer);

// Whether any step of the pre-tokenizer is a byte-level one.
bool has_byte_level_step(const Json* pre_tokenizer);

// Whether the tokenizer puts "▁" in front of the text: a "Prepend" of it
// among the normalizer's steps, or a "Metaspace" pre-tokenizer step that
// prepends its replacement (its "prepend_scheme" other than "never"; in
// older files its "add_prefix_space"; either way true when not given).
bool prepends_space(const Json* normalizer, const Json* pre_tokenizer);

// Whether a token is a byte of a byte-fallback vocabulary: "<0x" two
// upper-case hexadecimal digits ">".
bool is_byte_token(std::string_view text);

}  // namespace kelvamoor

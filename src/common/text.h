// Small text helpers shared by several modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvamoor {

bool is_valid_utf8(std::string_view text);

// Full Unicode lower-casing (so KELVIN SIGN becomes "k"). Invalid UTF-8
// sequences are replaced, which never makes them match an ASCII name.
std::string unicode_lower(std::string_view text);

// Decimal text of an unsigned number: optional "+", then one or more ASCII
// digits, no overflow. Nothing else is accepted.
bool parse_plain_u64(std::string_view text, unsigned long long& out);

// The same without the sign: one or more ASCII digits, no overflow.
bool parse_digits_u64(std::string_view text, uint64_t& out);

// A text from outside (a file, tensor or repository name) made safe to
// print: control characters (C0, DEL and C1) become escapes ("\t", "\r",
// "\n", "\0", otherwise "\u{1b}"); everything else is kept as it is.
std::string escape_controls(std::string_view text);

// The same inside double quotes, with '"' and '\\' escaped too.
std::string quote_for_message(std::string_view text);

}  // namespace kelvamoor

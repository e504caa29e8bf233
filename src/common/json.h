// JSON reading shared by every module that reads outside documents.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/fs.h"  // read_text_file, which reads the documents
#include "common/json_fwd.h"
#include "common/run_error.h"

namespace kelvamoor {

// Documents nested deeper than this are refused before they are parsed, so
// no later walk over a value can exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 512;

// The JSON library takes a NUL byte for the end of the text, and a raw NUL
// is never valid JSON: the fault for a text holding one, or nothing. Every
// reader of outside JSON checks this first.
std::optional<std::string> nul_byte_fault(std::string_view text);

// The fault of a text whose brackets nest deeper than kMaxJsonDepth, or
// nothing.
std::optional<std::string> nesting_fault(std::string_view text);

// The description of a fault the library reports to a SAX handler's
// parse_error: its kind, line and column, like every fault here. `end` is
// the position the library passes.
std::string sax_fault(std::string_view text, size_t end, const nlohmann::detail::exception& e);

// Parses one whole document; only JSON white space may follow it. On
// failure returns the reader's description of the fault (kind, place).
std::expected<Json, std::string> parse_json(std::string_view text);

// A non-negative integer literal (no sign, fraction or exponent) that fits
// in 64 bits.
inline std::optional<uint64_t> json_u64(const Json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<uint64_t>();
}
// Any number, as a double (integers converted to the nearest double).
std::optional<double> json_number(const Json& v);

}  // namespace kelvamoor

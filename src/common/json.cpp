#include "common/json.h"

#include <algorithm>

#include "common/text.h"

namespace kelvamoor {

namespace {

// "parse error at line L, column C: " for the fault at `end`, the number of
// bytes read when it was found, counted as the JSON library counts in its
// own messages: lines from 1, and the bytes read on the current line, so
// the column is that of the last byte read.
std::string fault_at(std::string_view text, size_t end, std::string_view kind) {
    end = std::min(end, text.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::string out = "parse error at line " + std::to_string(line) + ", column " +
                      std::to_string(end - line_start) + ": ";
    out += kind;
    return out;
}

// Where the brackets outside strings first nest deeper than the limit (the
// offset just past the bracket), if they do; cheap, linear and enough to
// refuse pathological nesting before any recursion sees it.
std::optional<size_t> too_deep(std::string_view text) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

// The library's text without its "[json.exception.parse_error.101] " tag.
// It shows bytes of the document ("last read: ..."); those that could
// steer a terminal are escaped.
std::string describe(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with('[')) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return escape_controls(what);
}

// The library's document builder, keeping the first fault instead of
// throwing it.
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    DocumentBuilder(Json& out, std::string_view text)
        : json_sax_dom_parser(out, /*allow_exceptions=*/false), text_(text) {}

    bool parse_error(size_t end, const std::string&, const nlohmann::detail::exception& e) {
        fault_ = sax_fault(text_, end, e);
        return false;
    }

    const std::string& fault() const { return fault_; }

private:
    std::string_view text_;
    std::string fault_;
};

}  // namespace

std::optional<std::string> nul_byte_fault(std::string_view text) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return fault_at(text, nul + 1, "unexpected NUL byte");
    }
    return std::nullopt;
}

std::optional<std::string> nesting_fault(std::string_view text) {
    if (auto end = too_deep(text)) {
        return fault_at(text, *end, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return std::nullopt;
}

std::string sax_fault(std::string_view text, size_t end, const nlohmann::detail::exception& e) {
    // Syntax errors say where they are; a number beyond the double range
    // does not.
    if (dynamic_cast<const nlohmann::detail::parse_error*>(&e)) return describe(e);
    return fault_at(text, end, describe(e));
}

std::expected<Json, std::string> parse_json(std::string_view text) {
    if (auto fault = nul_byte_fault(text)) return std::unexpected(*fault);
    if (auto fault = nesting_fault(text)) return std::unexpected(*fault);
    try {
        Json doc;
        DocumentBuilder builder(doc, text);
        if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
            return std::unexpected(builder.fault().empty() ? std::string("parse error") : builder.fault());
        }
        return doc;
    } catch (const std::exception& e) {
        return std::unexpected(describe(e));
    }
}

std::optional<double> json_number(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return std::nullopt;
}

}  // namespace kelvamoor

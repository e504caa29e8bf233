#include "common/json.h"


namespace kelvamoor {

namespace {

// Depth of brackets outside strings; cheap, linear and enough to refuse
// pathological nesting before any recursion sees it.
bool too_deep(std::string_view text) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string describe(const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}

}  // namespace

std::optional<std::string> nul_byte_fault(std::string_view text) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return "unexpected NUL byte at offset " + std::to_string(nul);
    }
    return std::nullopt;
}

std::expected<Json, std::string> parse_json(std::string_view text) {
    if (auto fault = nul_byte_fault(text)) return std::unexpected(*fault);
    if (too_deep(text)) {
        return std::unexpected("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(describe(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::optional<double> json_number(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return std::nullopt;
}

}  // namespace kelvamoor

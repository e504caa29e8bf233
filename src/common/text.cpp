/*
 * Checks, converts and escapes text byte by byte, except for lower-casing, which goes through an
 * ICU string. The two number parsers share one digit loop, the signless one refusing a leading
 * plus before it delegates. The two escapers share one pass, whose flag decides whether quotes and
 * backslashes are escaped too.
 */
#include "common/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kelvamoor {

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) { ++i; continue; }
        size_t len;
        unsigned cp;
        // C0 and C1 could only start overlong forms of ASCII, and F5 upwards would pass U+10FFFF,
        // so they end in the last branch with stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The value must need its length: E0 9F BF decodes to 0x7FF, which fits in two bytes, and
        // is refused. ED A0 80 gives 0xD800, a surrogate.
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += len;
    }
    return true;
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's settings; Turkish rules would
    // turn "I" into a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool parse_plain_u64(std::string_view text, unsigned long long& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since v * 10 + d could wrap. With v = 1844674407370955161 a
        // final 5 gives exactly the 64-bit maximum and passes; a final 6 is refused.
        if (v > (~0ULL - d) / 10) return false;
        v = v * 10 + d;
    }
    // Written only on success, so a refused text leaves the caller's value alone.
    out = v;
    return true;
}

bool parse_digits_u64(std::string_view text, uint64_t& out) {
    unsigned long long v = 0;
    if (text.starts_with('+') || !parse_plain_u64(text, v)) return false;
    out = v;
    return true;
}

namespace {

std::string escape_text(std::string_view text, bool quoting) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // C1 controls arrive as the two bytes C2 80 .. C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            unsigned char c2 = static_cast<unsigned char>(text[i + 1]);
            if (c2 >= 0x80 && c2 <= 0x9F) {
                out += "\\u{";
                out += hex[c2 >> 4];
                out += hex[c2 & 15];
                out += "}";
                i += 2;
                continue;
            }
        }
        switch (c) {
            case '"': out += quoting ? "\\\"" : "\""; break;
            case '\\': out += quoting ? "\\\\" : "\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >> 4) out += hex[c >> 4];
                    out += hex[c & 15];
                    out += "}";
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    return out;
}

}  // namespace

std::string escape_controls(std::string_view text) { return escape_text(text, false); }

std::string quote_for_message(std::string_view text) {
    std::string out(1, '"');
    out += escape_text(text, true);
    out += '"';
    return out;
}

}  // namespace kelvamoor

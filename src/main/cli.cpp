#include "main/cli.h"

#include <algorithm>

#include "common/console.h"
#include "common/text.h"

namespace kelvamoor {

ScanResult scan_args(const std::vector<std::string>& args) {
    ScanResult r;
    if (args.empty()) return r;
    CliOptions& o = r.options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--hf") {
            o.hf = true;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a == "-h" || a == "--help") {
            r.outcome = ScanOutcome::Help;
            return r;
        } else if (a == "--cache-dir") {
            if (i + 1 < args.size()) {
                o.cache_dir = args[++i];
            } else {
                o.cache_dir.reset();
            }
        } else {
            o.positionals.push_back(a);
        }
    }
    r.outcome = o.positionals.size() < 2 ? ScanOutcome::Usage : ScanOutcome::Run;
    return r;
}

std::string quote_for_message(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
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
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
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
    out += "\"";
    return out;
}

Result<QuantType> parse_quant_type(const std::optional<std::string>& text) {
    if (!text) return QuantType::F16;
    std::string lower = unicode_lower(*text);
    if (auto q = quant_type_from_name(lower)) return *q;
    if (auto q = quant_type_from_name("q" + lower)) return *q;

    std::vector<std::string_view> names(kQuantTypeNames.begin(), kQuantTypeNames.end());
    std::sort(names.begin(), names.end());
    std::string list;
    for (auto n : names) {
        if (!list.empty()) list += ", ";
        list += n;
    }
    return fail("Неизвестный формат: " + quote_for_message(*text) + "\nДоступно: " + list);
}

std::string format_elapsed(uint64_t s) {
    uint64_t h = s / 3600, m = (s % 3600) / 60, c = s % 60;
    std::string out;
    if (s >= 3600) out += std::to_string(h) + "ч ";
    if (m != 0) out += std::to_string(m) + "м ";
    out += std::to_string(c) + "с";
    return out;
}

void print_usage() {
    print_err(
        "kelvamoor — HF -> GGUF конвертер\n"
        "\n"
        "Использование:\n"
        "  kelvamoor [--hf] [--cache-dir DIR] [-v] <source> <output> [quant_type]\n"
        "\n"
        "  source       путь к папке модели, либо repo_id (с --hf)\n"
        "  output       путь к выходному .gguf\n"
        "  quant_type   f32/f16/bf16/q4_k_m/... (по умолчанию f16)\n");
}

}  // namespace kelvamoor

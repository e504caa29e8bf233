/*
 * Scans the argument list into options and resolves the output type's name. scan_args works left
 * to right and only fills its result, so printing and exit codes are up to the caller. The caller
 * then hands the third positional, or nothing, to parse_quant_type.
 */
#include "main/cli.h"

#include <algorithm>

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
            // The value is taken as it stands, even if it looks like a flag. As the last argument,
            // the option clears a folder set earlier.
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

Result<QuantType> parse_quant_type(const std::optional<std::string>& text) {
    if (!text) return QuantType::F16;
    std::string lower = unicode_lower(*text);
    if (auto q = quant_type_from_name(lower)) return *q;
    // The leading q may be left out: 4_k_m is tried again as q4_k_m.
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

}  // namespace kelvamoor

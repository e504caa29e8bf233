// Fuzzes the Hub's listing document and the file-name rule: every name the
// selection keeps passes the rule, and no kept name can leave the
// repository folder.
#include "common/json.h"
#include "fuzz_common.h"
#include "hf_downloader/hf_downloader.h"
#include "hf_downloader/listing.h"
#include "main/reporter.h"

using namespace kelvamoor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kfuzz::quiet_program_output(argc, argv);
    return 0;
}

namespace {

bool leaves_folder(std::string_view name) {
    return name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos ||
           kfuzz::has_parent_element(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = kfuzz::as_text(data, size);
    // The whole input as one listed name.
    if (is_wanted_file(text)) KFUZZ_CHECK(!leaves_folder(text));

    auto selected = select_listed_files(text, "org/model");
    if (!selected) {
        // Said in words, whether the error carries them or the reporter words its kind.
        KFUZZ_CHECK(!error_text(selected.error()).empty());
    } else {
        KFUZZ_CHECK(!selected->empty());
        for (const auto& name : *selected) {
            KFUZZ_CHECK(is_wanted_file(name));
            KFUZZ_CHECK(!leaves_folder(name));
        }
    }

    // Every listed name, kept or not, through the rule on its own.
    auto doc = parse_json(text);
    if (!doc || !doc->is_object()) return 0;
    auto siblings = doc->find("siblings");
    if (siblings == doc->end() || !siblings->is_array()) return 0;
    for (const auto& item : *siblings) {
        if (!item.is_object()) continue;
        auto name = item.find("rfilename");
        if (name == item.end() || !name->is_string()) continue;
        const auto& s = name->get_ref<const std::string&>();
        if (is_wanted_file(s)) KFUZZ_CHECK(!leaves_folder(s));
    }
    return 0;
}

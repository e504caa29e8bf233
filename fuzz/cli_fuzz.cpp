// Fuzzes the command line: the input is the argument list with NUL bytes
// between the arguments. The scan, the output type of the third positional
// and, as with --hf, the repository folder of the first.
#include "fuzz_common.h"
#include "hf_downloader/download.h"
#include "main/cli.h"

#include <string>
#include <vector>

using namespace kelvamoor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kfuzz::quiet_program_output(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    if (size > 0) {
        for (auto piece : kfuzz::split(kfuzz::as_text(data, size), '\0')) args.emplace_back(piece);
    }
    ScanResult r = scan_args(args);
    if (r.outcome == ScanOutcome::Run) KFUZZ_CHECK(r.options.positionals.size() >= 2);
    const auto& pos = r.options.positionals;
    std::optional<std::string> quant;
    if (pos.size() >= 3) quant = pos[2];
    auto q = parse_quant_type(quant);
    if (q) {
        KFUZZ_CHECK(static_cast<size_t>(*q) < kQuantTypeNames.size());
    } else {
        KFUZZ_CHECK(quant.has_value());
        KFUZZ_CHECK(q.error().message.starts_with("Неизвестный формат: \""));
    }
    if (!pos.empty()) {
        auto folder = repo_folder_name(pos[0]);
        if (folder) {
            KFUZZ_CHECK(folder->find('/') == std::string::npos);
            KFUZZ_CHECK(*folder != "." && *folder != ".." && !folder->empty());
        }
    }
    return 0;
}

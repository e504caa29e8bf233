// Fuzzes the "Content-Length" parser: a value comes out only for a plain
// decimal number that fits 64 bits, and it is that number.
#include "fuzz_common.h"
#include "hf_downloader/remote_file.h"

#include <string>

using namespace kelvamoor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kfuzz::quiet_program_output(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = kfuzz::as_text(data, size);
    auto size_value = parse_announced_size(text);
    if (!size_value) return 0;

    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    KFUZZ_CHECK(!digits.empty());
    for (char c : digits) KFUZZ_CHECK(c >= '0' && c <= '9');
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    KFUZZ_CHECK(std::to_string(*size_value) == digits);
    return 0;
}

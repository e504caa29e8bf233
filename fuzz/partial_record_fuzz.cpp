// Fuzzes what a download reads back from disk and from reply headers: the
// partial-file record (a record that parses names sorted, disjoint bytes
// inside the file and reads back the same after it is written again), a
// "Content-Range" value, an ETag taken for a SHA-256, and "Retry-After".
#include "fuzz_common.h"
#include "hf_downloader/remote_file.h"
#include "hf_downloader/resume_record.h"
#include "hf_downloader/retry_policy.h"

#include <cctype>
#include <string>

using namespace kelvamoor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kfuzz::quiet_program_output(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = kfuzz::as_text(data, size);

    if (auto rec = parse_resume_record(text)) {
        uint64_t last_end = 0;
        bool first = true;
        for (const auto& r : rec->have.ranges()) {
            KFUZZ_CHECK(r.begin < r.end && r.end <= rec->size);
            KFUZZ_CHECK(first || r.begin > last_end);  // joined when touching
            last_end = r.end;
            first = false;
        }
        auto again = parse_resume_record(format_resume_record(*rec));
        KFUZZ_CHECK(again && again->size == rec->size && again->tag == rec->tag &&
                    again->have.ranges() == rec->have.ranges());
    }

    if (auto cr = parse_content_range(text)) KFUZZ_CHECK(cr->first <= cr->last && cr->last < cr->total);

    if (auto sha = parse_sha256_tag(text)) {
        std::string_view v = text;
        if (v.starts_with("W/")) v.remove_prefix(2);
        if (v.size() == 66) v = v.substr(1, 64);
        std::string lower;
        for (char c : v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        KFUZZ_CHECK(to_hex(*sha) == lower);
    }

    if (auto wait = parse_retry_after(text, 1'700'000'000)) {
        KFUZZ_CHECK(wait->count() >= 0 && wait->count() <= 86'400'000);
    }
    return 0;
}

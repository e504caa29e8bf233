// The small record kept beside a partial download: which remote file the
// bytes belong to and which of its byte ranges have arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hf_downloader/byte_ranges.h"

namespace kelvamoor {

struct ResumeRecord {
    uint64_t size = 0;
    // The file's version (linked ETag or ETag, else its date) when the Hub
    // gave one; `dated` when it is a date.
    std::optional<std::string> tag;
    bool dated = false;
    RangeSet have;
};

std::string format_resume_record(const ResumeRecord& record);

// Nothing for a record that is damaged, of another format, or names
// bytes outside the file.
std::optional<ResumeRecord> parse_resume_record(std::string_view text);

}  // namespace kelvamoor

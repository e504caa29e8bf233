// The small record kept beside a partial download: which remote file the
// bytes belong to and which of its byte ranges have arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hf_downloader/byte_ranges.h"

namespace kelvamoor {

struct ResumeRecord {
    uint64_t size = 0;
    // The file's version (linked ETag or ETag, else its date) when the Hub
    // gave one; `dated` when it is a date.
    std::optional<std::string> tag = {};
    bool dated = false;
    RangeSet have = {};
};

std::string format_resume_record(const ResumeRecord& record);

// Nothing for a record that is damaged, of another format, or names
// bytes outside the file.
std::optional<ResumeRecord> parse_resume_record(std::string_view text);

// The record of one partial download on disk, brought up to date as its
// bytes arrive: with the first bytes (a disk that is full by the next time
// may have no room left for it), then at most every tenth of a second, so
// that a killed run loses little.
class ResumeLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};

    explicit ResumeLog(std::string path) : path_(std::move(path)) {}

    // The record an earlier run left, when it names only bytes that a
    // staging file of `stored` bytes holds. A record that cannot be read is
    // none.
    std::optional<ResumeRecord> load(uint64_t stored) const;
    // The file starts (or starts over): its first bytes are due at once.
    void start() { saved_.reset(); }
    // Whether the record is to be brought up to date at `now`.
    bool due(Clock::time_point now) const { return !saved_ || now - *saved_ >= kInterval; }
    // Replaces the record in one step: a killed process leaves the old or
    // the new one, never half of one. False when it could not be written.
    bool save(const ResumeRecord& record, Clock::time_point now);
    bool exists() const;
    void drop() const;

private:
    std::string path_;
    std::optional<Clock::time_point> saved_;
};

}  // namespace kelvamoor

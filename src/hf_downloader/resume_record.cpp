/*
 * Writes and reads back a short text record: a header line, the size, at most one version line,
 * then one line for each byte range that has arrived. ResumeLog puts it in place through a
 * temporary file and a rename, and load() hands back only a record that parses to its end and fits
 * the stored bytes. due() goes by the time of the last successful save(), which start() clears.
 */
#include "hf_downloader/resume_record.h"

#include <unistd.h>

#include "common/fs.h"
#include "common/text.h"

namespace kelvamoor {

namespace {

constexpr std::string_view kHeader = "kelvamoor-partial 1";

bool next_line(std::string_view& text, std::string_view& line) {
    if (text.empty()) return false;
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;  // a record always ends with a line feed
    line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    return true;
}

}  // namespace

std::string format_resume_record(const ResumeRecord& record) {
    std::string out(kHeader);
    out += "\nsize " + std::to_string(record.size) + "\n";
    if (record.tag) out += (record.dated ? "date " : "tag ") + *record.tag + "\n";
    // The end is exclusive: the first 40 bytes of a file are written as "have 0 40".
    for (const auto& r : record.have.ranges()) out += "have " + std::to_string(r.begin) + " " + std::to_string(r.end) + "\n";
    return out;
}

std::optional<ResumeRecord> parse_resume_record(std::string_view text) {
    std::string_view line;
    if (!next_line(text, line) || line != kHeader) return std::nullopt;
    ResumeRecord rec;
    if (!next_line(text, line) || !line.starts_with("size ") || !parse_digits_u64(line.substr(5), rec.size)) {
        return std::nullopt;
    }
    while (next_line(text, line)) {
        // A version is taken once, and only before the first range. A second one, or one after a
        // "have" line, falls through to the check below and voids the whole record.
        if (line.starts_with("tag ") && !rec.tag && rec.have.ranges().empty()) {
            rec.tag = std::string(line.substr(4));
            continue;
        }
        if (line.starts_with("date ") && !rec.tag && rec.have.ranges().empty()) {
            rec.tag = std::string(line.substr(5));
            rec.dated = true;
            continue;
        }
        if (!line.starts_with("have ")) return std::nullopt;
        line.remove_prefix(5);
        const size_t sp = line.find(' ');
        uint64_t b = 0, e = 0;
        if (sp == std::string_view::npos || !parse_digits_u64(line.substr(0, sp), b) ||
            !parse_digits_u64(line.substr(sp + 1), e) || b >= e || e > rec.size) {
            return std::nullopt;
        }
        rec.have.add({b, e});
    }
    // Text left over has no line feed: its line was cut short, and a number in it may lack digits.
    if (!text.empty()) return std::nullopt;
    return rec;
}

std::optional<ResumeRecord> ResumeLog::load(uint64_t stored) const {
    auto text = read_text_file(path_);
    if (!text) return std::nullopt;
    auto record = parse_resume_record(*text);
    // The bytes it names must all be there.
    if (!record || record->have.ranges().empty() || stored < record->have.ranges().back().end) return std::nullopt;
    return record;
}

bool ResumeLog::save(const ResumeRecord& record, Clock::time_point now) {
    // Nothing is forced to disk: after a power loss a record may name bytes
    // that never got there, which the SHA-256 check (announced for every
    // large file) then refuses.
    const std::string text = format_resume_record(record);
    // The temporary file lies in the record's own directory, since rename() replaces a file in one
    // step only within one filesystem.
    std::string tmp = path_ + ".XXXXXX";
    const int fd = make_temp_file(tmp);
    if (fd < 0) return false;
    const bool ok = write_all(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).has_value();
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Set on success alone: after a failed write due() stays true, so the next call tries again.
    saved_ = now;
    return true;
}

bool ResumeLog::exists() const { return is_regular_file(path_); }

void ResumeLog::drop() const { ::unlink(path_.c_str()); }

}  // namespace kelvamoor

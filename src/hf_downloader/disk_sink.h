// Where a download's bytes go, made of its parts: the staging file beside
// the target, the record of what has arrived (resume_record.h), the
// progress it tells (progress.h) and the hash gate that checks it
// (hash_gate.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hf_downloader/hash_gate.h"
#include "hf_downloader/progress.h"
#include "hf_downloader/resume_record.h"
#include "hf_downloader/scheduler.h"
#include "hf_downloader/staging_file.h"

namespace kelvamoor {

class DownloadListener;

class DiskSink final : public FileSink {
public:
    // `room` wakes the transfers when bytes are taken again.
    DiskSink(const HubFile& file, const std::string& target, DownloadListener& listener, std::function<void()> room);
    ~DiskSink() override;
    DiskSink(const DiskSink&) = delete;
    DiskSink& operator=(const DiskSink&) = delete;

    // Opens (or creates) the staging file, and reads the record of an
    // earlier run.
    Status open();
    // The first request: from the first missing byte of a partial file to
    // the end of that gap (with its date as "If-Range" when it has no
    // ETag), or the whole file. A file that arrived whole but never took its
    // name (the run ended while checking it) asks for its last byte: enough
    // to learn whether it is still the same file.
    FileRequest request() const;

    Result<std::vector<ByteRange>> plan(const RemoteFile& remote, uint64_t first, bool shared) override;
    Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
    void encoded_bytes(uint64_t so_far) override;
    bool taking(uint64_t offset) override { return !gate_ || gate_->taking(offset); }
    void alone() override { progress_.every_read(); }

    // Every byte has arrived.
    void arrived();
    // Checks the file against what the Hub announced (its size, its
    // SHA-256: a mismatch is Incomplete or HashDiffers) and gives it the
    // target's name. Tells the listener nothing.
    Status finish();
    // After a failed transfer: what arrived stays for the next run when it
    // can be resumed; otherwise nothing is left.
    void keep_or_drop();
    void discard();

private:
    bool save_record(ResumeLog::Clock::time_point now);
    void show_progress(uint64_t received);

    const HubFile file_;
    DownloadListener& listener_;
    const std::function<void()> room_;
    StagingFile staging_;
    ResumeLog log_;
    std::optional<ResumeRecord> earlier_;  // an earlier run's record, until planned

    bool planned_ = false;
    RemoteFile remote_;
    bool resumable_ = false;
    bool dirty_ = false;  // bytes arrived that the record does not name yet
    uint64_t received_ = 0;
    std::optional<uint64_t> total_;  // what the line counts against
    ProgressThrottle progress_;
    std::unique_ptr<HashGate> gate_;  // what has arrived, and its hash
};

}  // namespace kelvamoor

// The cache of downloaded repositories and the download of one file into it.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <string_view>

#include "common/run_error.h"
#include "hf_downloader/scheduler.h"
#include "hf_downloader/transfer.h"

namespace kelvamoor {

// The folder holding every repository: `cache_dir` as given, otherwise
// {home}/.cache/kelvamoor/hf with "." for a missing home.
std::string cache_root(const std::optional<std::string>& cache_dir, const char* home);

// The repository's folder name: the id with every "/" made "--". Ids that
// would name the cache root itself or its parent are refused.
Result<std::string> repo_folder_name(std::string_view repo_id);

// A file name as it may stand in a URL path: every byte other than
// letters, digits, "/" and "-._~!$&'()*+,;=:@" is percent-encoded.
std::string encode_url_path(std::string_view name);

// {base}/{repo_id}/resolve/main/{name, encoded}
std::string file_url(std::string_view base, std::string_view repo_id, std::string_view name);

// Where a file's bytes gather before they take its name: a hidden file
// beside the target, and the record of its complete byte ranges.
std::string staging_path(const std::string& target);
std::string staging_record_path(const std::string& target);

// Hears what a download has to tell: besides the retries, from any of its
// threads, the bytes as they arrive.
class DownloadListener : public TransferListener {
public:
    // An earlier run's bytes of the file are used: `bytes` of them.
    virtual void download_resumed(std::string_view name, uint64_t bytes) = 0;
    // `received` bytes of `total` (announced, never 0) have arrived; told
    // only when the whole MiB or the percentage changed, or for every
    // piece of a file fetched over one connection.
    virtual void download_progress(std::string_view name, uint64_t received, uint64_t total) = 0;
    // Every byte has arrived; `total` is what was announced, if anything.
    virtual void download_arrived(std::string_view name, std::optional<uint64_t> total) = 0;
    // The file did not match what the Hub announced and is fetched again
    // from the start.
    virtual void download_restarted(const RunError& mismatch) = 0;
};

// One file downloaded to `target` through the scheduler, telling the
// listener. Its bytes gather in the hidden staging file; once they have all
// arrived, its check against the size and SHA-256 the Hub announced (the
// rest of the hash) and its naming may run beside the next file's
// transfer.
class Download {
public:
    Download(TransferScheduler& scheduler, HubFile file, std::string target, DownloadListener& listener);
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // Fetches the file's bytes (continuing a partial file of an earlier run
    // while the remote file is still the same). A failed transfer keeps
    // what arrived for the next run.
    Status receive();
    // Starts the check and naming on a thread of its own.
    void check_aside();
    // The outcome of the check (made now, if it was not started). A file
    // that differs from what was announced is fetched once more from
    // scratch; nothing that failed is left under the name.
    Status settle();

private:
    struct Staged;
    TransferScheduler& scheduler_;
    const HubFile file_;
    const std::string target_;
    DownloadListener& listener_;
    std::unique_ptr<Staged> staged_;
    std::thread check_;
    std::optional<Status> checked_;
    bool fetched_again_ = false;
};

// Fetches one file to `target` through the scheduler, telling the
// listener. The bytes gather in the hidden staging file, which takes the
// target's name only once the file is complete and matches the size and
// SHA-256 the Hub announced (a mismatch fetches it once more from
// scratch). A transfer cut short keeps the staging file and its record,
// and the next call continues from there while the remote file is still
// the same.
Status download_file(TransferScheduler& scheduler, const HubFile& file, const std::string& target,
                     DownloadListener& listener);

}  // namespace kelvamoor

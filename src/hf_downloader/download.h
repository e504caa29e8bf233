// The cache of downloaded repositories and the download of one file into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/run_error.h"
#include "hf_downloader/scheduler.h"
#include "hf_downloader/transfer.h"

namespace kelvamoor {

class DiskSink;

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

// Hears what fetching a repository has to tell: each file's story whole,
// the files in listing order (their events may come from any thread).
class RepoListener : public DownloadListener {
public:
    // A wanted file the cache already holds.
    virtual void file_cached(std::string_view name) = 0;
    // A weight file that stays on the Hub, to be read from there.
    virtual void file_left_remote(std::string_view name) = 0;
    // A wanted file about to be downloaded.
    virtual void download_started(std::string_view name) = 0;
};

// One file downloaded to `target` through the scheduler, telling the
// listener. Its bytes gather in the hidden staging file (disk_sink.h),
// which takes the target's name only once the file is complete and
// matches the size and SHA-256 the Hub announced; a transfer cut short
// keeps it and its record, and the next run continues from there while
// the remote file is still the same.
class Download {
public:
    Download(TransferScheduler& scheduler, HubFile file, std::string target, DownloadListener& listener);
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // Opens the staging file and queues the file's transfer.
    Status start();
    TransferScheduler::FileId id() const { return id_; }

    enum class Settled {
        Named,  // the file is in its place
        Again,  // it differed from what the Hub announced: its transfer is queued once more
    };
    // After its transfer ended with `transferred`: checks the file and
    // names it. A failed transfer keeps what arrived for the next run;
    // nothing that failed its check is left under the name.
    Result<Settled> settle(Status transferred);

private:
    TransferScheduler& scheduler_;
    const HubFile file_;
    const std::string target_;
    DownloadListener& listener_;
    std::unique_ptr<DiskSink> sink_;
    TransferScheduler::FileId id_ = 0;
    bool fetched_again_ = false;
};

}  // namespace kelvamoor

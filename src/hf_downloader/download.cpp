/*
 * Turns repository ids and file names into cache folders and URLs, and takes one file from request
 * to final name. start() opens a fresh DiskSink before asking it for the request, which depends on
 * what an earlier run left, then queues both with the scheduler. Once that transfer has ended,
 * settle() has the sink check and name the file, and may go back through start() one time.
 */
#include "hf_downloader/download.h"

#include <cerrno>

#include "common/fs.h"
#include "hf_downloader/disk_sink.h"
#include "hf_downloader/hub_error.h"

namespace kelvamoor {

std::string cache_root(const std::optional<std::string>& cache_dir, const char* home) {
    if (cache_dir) return *cache_dir;
    return path_join(home ? home : ".", ".cache/kelvamoor/hf");
}

Result<std::string> repo_folder_name(std::string_view repo_id) {
    std::string folder;
    for (char c : repo_id) {
        if (c == '/') folder += "--";
        else folder.push_back(c);
    }
    // "org/model" gives "org--model"; an empty id would leave no folder name of its own.
    if (folder.empty() || folder == "." || folder == "..") {
        return fail(HubError{.fault = HubFault::BadRepoId, .repo = std::string(repo_id)});
    }
    return folder;
}

std::string encode_url_path(std::string_view name) {
    static constexpr std::string_view kKept = "/-._~!$&'()*+,;=:@";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : name) {
        // A plain char may be negative from 0x80 up, and its shift would index before kDigits;
        // byte 0xC3 becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kKept.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::string file_url(std::string_view base, std::string_view repo_id, std::string_view name) {
    std::string url(base);
    url += '/';
    url += repo_id;
    url += "/resolve/main/";
    url += encode_url_path(name);
    return url;
}

Download::Download(TransferScheduler& scheduler, HubFile file, std::string target, DownloadListener& listener)
    : scheduler_(scheduler), file_(std::move(file)), target_(std::move(target)), listener_(listener) {}

// Defined here because DiskSink is only forward-declared in the header, and unique_ptr needs the
// whole type to delete it.
Download::~Download() = default;

Status Download::start() {
    // A folder in the way would only show when the file takes its name.
    if (is_directory(target_)) return fail_os(EISDIR);
    sink_ = std::make_unique<DiskSink>(file_, target_, listener_, [this] { scheduler_.wake(); });
    if (auto st = sink_->open(); !st) return st;
    FileRequest request = sink_->request();
    request.listener = &listener_;
    // The scheduler is given a reference to the sink, so sink_ must stay until the transfer ends.
    // A second start() replaces the id, so callers read id() anew.
    id_ = scheduler_.add(std::move(request), *sink_);
    return {};
}

Result<Download::Settled> Download::settle(Status transferred) {
    if (!transferred) {
        sink_->keep_or_drop();
        return std::unexpected(transferred.error());
    }
    sink_->arrived();
    Status st = sink_->finish();
    if (st) return Settled::Named;
    sink_->discard();
    // Only a first corrupt result is retried; other errors, or a second mismatch, end the
    // download.
    if (!is_corrupt(st.error()) || fetched_again_) return std::unexpected(st.error());
    // Bytes that are not what the Hub announced: once more from scratch.
    listener_.download_restarted(st.error());
    fetched_again_ = true;
    if (auto again = start(); !again) return std::unexpected(again.error());
    return Settled::Again;
}

}  // namespace kelvamoor

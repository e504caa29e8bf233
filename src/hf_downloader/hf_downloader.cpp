#include "hf_downloader/hf_downloader.h"

#include <cerrno>
#include <optional>
#include <sys/stat.h>

#include "common/fs.h"
#include "common/text.h"
#include "hf_downloader/download.h"
#include "hf_downloader/listing.h"

namespace kelvamoor {

namespace {

// The cache's test for a file already there: a regular file that is not empty.
Result<bool> in_cache(const std::string& target) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) return S_ISREG(st.st_mode) && st.st_size > 0;
    if (errno != ENOENT) return fail_os(errno);
    return false;
}

// The folders a file's target lies in, those that are missing. A name in
// the way that is no folder is left for the look at the target to report
// (as "Not a directory").
Status make_missing_parent(const std::string& target, bool remote) {
    auto parent = path_parent(target);
    if (remote || !parent || parent->empty()) return {};
    struct stat st{};
    if (::stat(parent->c_str(), &st) == 0) return {};
    return create_dirs(*parent);
}

// Whether two listed names stand for the same file, or one names a folder
// the other lies in: the one listed later waits until the earlier is in
// its place, so that they meet the cache in listing order.
bool names_clash(std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    return b.starts_with(a) && (a.size() == b.size() || b[a.size()] == '/');
}

}  // namespace

bool is_weight_file(std::string_view name) { return unicode_lower(name).ends_with(".safetensors"); }

Result<RepoFiles> prepare_repo(const std::string& repo_id, const HubSettings& settings, WeightFiles weights,
                               RepoListener& listener, const RepoTransfers& transfers) {
    auto folder = repo_folder_name(repo_id);
    if (!folder) return std::unexpected(folder.error());
    RepoFiles repo;
    repo.folder = path_join(settings.cache_root, *folder);
    if (settings.offline) {
        // No request at all: the cache folder is converted as it is.
        if (!is_directory(repo.folder)) {
            return fail(HubError{.fault = HubFault::OfflineNoRepo, .repo = repo_id, .path = repo.folder});
        }
        repo.offline = true;
        return repo;
    }
    if (auto st = check_token(settings.token); !st) return std::unexpected(st.error());
    // One scheduler for the listing and every file: connections that the
    // servers keep open serve the next requests.
    std::optional<TransferScheduler> own;
    if (!transfers.scheduler) own.emplace(settings.transfer, listener);
    TransferScheduler& scheduler = transfers.scheduler ? *transfers.scheduler : *own;
    auto files = list_repo_files(scheduler, settings.base_url, repo_id, settings.token);
    if (!files) return std::unexpected(files.error());

    if (auto st = create_dirs(repo.folder); !st) return std::unexpected(st.error());
    // The file whose bytes have all come is checked (the rest of its hash)
    // and named while the next one arrives; its outcome is settled then.
    std::unique_ptr<Download> checking;
    auto settle = [&]() -> Status {
        if (!checking) return {};
        Status st = checking->settle();
        checking.reset();
        return st;
    };
    std::string checking_name;
    for (const auto& name : *files) {
        if (checking && names_clash(checking_name, name)) {
            if (auto st = settle(); !st) return std::unexpected(st.error());
        }
        const std::string target = path_join(repo.folder, name);
        const bool remote = weights == WeightFiles::LeaveRemote && is_weight_file(name);
        if (auto st = make_missing_parent(target, remote); !st) return std::unexpected(st.error());
        auto cached = in_cache(target);
        if (!cached) return std::unexpected(cached.error());
        if (*cached) {
            listener.file_cached(name);
            continue;
        }
        HubFile file{file_url(settings.base_url, repo_id, name), settings.token, name};
        if (remote) {
            listener.file_left_remote(name);
            if (transfers.left_remote) transfers.left_remote(file);
            repo.remote.push_back(std::move(file));
            continue;
        }
        listener.download_started(name);
        auto next = std::make_unique<Download>(scheduler, std::move(file), target, listener);
        const Status got = next->receive();
        // The file before fails first when both do.
        if (auto st = settle(); !st) return std::unexpected(st.error());
        if (!got) return std::unexpected(got.error());
        next->check_aside();
        checking = std::move(next);
        checking_name = name;
    }
    if (auto st = settle(); !st) return std::unexpected(st.error());
    return repo;
}

Result<std::string> download_repo(const std::string& repo_id, const HubSettings& settings, RepoListener& listener) {
    auto repo = prepare_repo(repo_id, settings, WeightFiles::Download, listener);
    if (!repo) return std::unexpected(repo.error());
    return std::move(repo->folder);
}

}  // namespace kelvamoor

#include "hf_downloader/hf_downloader.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sys/stat.h>

#include "common/fs.h"
#include "common/text.h"
#include "hf_downloader/download.h"
#include "hf_downloader/in_order.h"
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
Status make_missing_parent(const std::string& target) {
    auto parent = path_parent(target);
    if (!parent || parent->empty()) return {};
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

// A repository's files on their way into the cache: every file's transfer
// is queued at once, each one once no file listed before it that it
// clashes with is still on its way; they arrive, are checked and take
// their names in any order, while their stories are told in listing order.
// A file that fails ends the run as it would have in listing order: the
// files listed before it still come, those after it stop (keeping what they
// brought for the next run), and the first failure in listing order is
// the run's.
class RepoQueue {
public:
    RepoQueue(const std::vector<std::string>& names, const HubSettings& settings, const std::string& repo_id,
              WeightFiles weights, RepoListener& listener, const RepoTransfers& transfers,
              TransferScheduler& scheduler, RepoFiles& repo)
        : settings_(settings), repo_id_(repo_id), weights_(weights), transfers_(transfers), scheduler_(scheduler),
          repo_(repo), tell_(listener, names.size()) {
        for (const auto& n : names) entries_.push_back(Entry{n});
    }
    ~RepoQueue() { tell_.stop(); }

    // Fetches every file; the run's failure, if any.
    Status run();

private:
    struct Entry {
        std::string name;
        bool done = false;
        std::unique_ptr<Download> download = {};
    };
    // The files not failed or stopped yet: those before the first failure.
    size_t live() const { return failure_ ? failure_->first : entries_.size(); }
    void start_ready();
    Status start(size_t k);
    void settle_next();
    void over(size_t k);
    void fail(size_t k, RunError error);

    const HubSettings& settings_;
    const std::string& repo_id_;
    const WeightFiles weights_;
    const RepoTransfers& transfers_;
    TransferScheduler& scheduler_;
    RepoFiles& repo_;
    TellInOrder tell_;
    std::vector<Entry> entries_;
    std::optional<std::pair<size_t, RunError>> failure_;
};

Status RepoQueue::run() {
    start_ready();
    auto busy = [&] {
        return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.download != nullptr; });
    };
    while (busy()) settle_next();
    if (!failure_) return {};
    tell_.stop();
    return std::unexpected(std::move(failure_->second));
}

void RepoQueue::start_ready() {
    for (size_t k = 0; k < live(); ++k) {
        const Entry& e = entries_[k];
        if (e.done || e.download) continue;
        bool blocked = false;
        for (size_t j = 0; j < k && !blocked; ++j) blocked = !entries_[j].done && names_clash(entries_[j].name, e.name);
        if (blocked) continue;
        if (auto st = start(k); !st) fail(k, st.error());
    }
}

Status RepoQueue::start(size_t k) {
    Entry& e = entries_[k];
    RepoListener& tell = tell_.file(k);
    const std::string target = path_join(repo_.folder, e.name);
    const bool remote = weights_ == WeightFiles::LeaveRemote && is_weight_file(e.name);
    if (!remote) {
        if (auto st = make_missing_parent(target); !st) return st;
    }
    auto cached = in_cache(target);
    if (!cached) return std::unexpected(cached.error());
    if (*cached) {
        tell.file_cached(e.name);
        over(k);
        return {};
    }
    HubFile file{file_url(settings_.base_url, repo_id_, e.name), settings_.token, e.name};
    if (remote) {
        tell.file_left_remote(e.name);
        const bool again = std::any_of(repo_.remote.begin(), repo_.remote.end(),
                                       [&](const HubFile& f) { return f.name == e.name; });
        if (!again) {
            if (transfers_.left_remote) transfers_.left_remote(file);
            repo_.remote.push_back(std::move(file));
        }
        over(k);
        return {};
    }
    tell.download_started(e.name);
    e.download = std::make_unique<Download>(scheduler_, std::move(file), target, tell);
    Status st = e.download->start();
    if (!st) e.download.reset();
    return st;
}

void RepoQueue::settle_next() {
    std::vector<TransferScheduler::FileId> ids;
    for (const Entry& e : entries_) {
        if (e.download) ids.push_back(e.download->id());
    }
    auto [id, transferred] = scheduler_.wait_any(ids);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [id = id](const Entry& e) { return e.download && e.download->id() == id; });
    const size_t k = static_cast<size_t>(it - entries_.begin());
    auto settled = it->download->settle(std::move(transferred));
    if (!settled) {
        it->download.reset();
        fail(k, settled.error());
    } else if (*settled == Download::Settled::Named) {
        over(k);
    }
    start_ready();
}

void RepoQueue::over(size_t k) {
    entries_[k].done = true;
    entries_[k].download.reset();
    tell_.told(k);
}

void RepoQueue::fail(size_t k, RunError error) {
    if (failure_ && failure_->first <= k) return;
    failure_.emplace(k, std::move(error));
    // The files after it stop (their transfers end as called off, and are
    // settled as any other).
    for (size_t j = k + 1; j < entries_.size(); ++j) {
        if (entries_[j].download) scheduler_.cancel(entries_[j].download->id());
    }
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
    auto names = list_repo_files(scheduler, settings.base_url, repo_id, settings.token, settings.profile);
    if (!names) return std::unexpected(names.error());
    if (auto st = create_dirs(repo.folder); !st) return std::unexpected(st.error());

    RepoQueue queue(*names, settings, repo_id, weights, listener, transfers, scheduler, repo);
    if (auto st = queue.run(); !st) return std::unexpected(st.error());
    return repo;
}

Result<std::string> download_repo(const std::string& repo_id, const HubSettings& settings, RepoListener& listener) {
    auto repo = prepare_repo(repo_id, settings, WeightFiles::Download, listener);
    if (!repo) return std::unexpected(repo.error());
    return std::move(repo->folder);
}

}  // namespace kelvamoor

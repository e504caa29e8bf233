/*
 * Serves a Hub repository as a folder: names in remote_ are read over the network, other names
 * from the cache. open_hub_folder lets prepare_repo start the weight files' first requests, then
 * hands the session and pending shards to the folder. open waits for such a request, or starts
 * one, and moves the shard from opening_ to opened_ under mu_.
 */
#include "hub_stream/hub_folder.h"

#include <algorithm>

#include "hf_downloader/hub_error.h"

namespace kelvamoor {

HubFolder::HubFolder(const RepoFiles& repo, std::shared_ptr<StreamSession> session,
                     std::map<std::string, std::shared_ptr<RemoteShard>, std::less<>> opening)
    : cache_(repo.folder), offline_(repo.offline), session_(std::move(session)), opening_(std::move(opening)) {
    for (const auto& f : repo.remote) remote_.emplace(f.name, f);
}

bool HubFolder::is_regular_file(std::string_view name) const {
    return remote_.contains(name) || cache_.is_regular_file(name);
}

Result<std::string> HubFolder::read_text(std::string_view name) const { return cache_.read_text(name); }

Result<std::vector<std::string>> HubFolder::list() const {
    auto names = cache_.list();
    if (!names) return names;
    for (const auto& [name, file] : remote_) {
        // A name without a slash stays whole; a/x and a/y both give a, which is added once.
        std::string entry = name.substr(0, name.find('/'));
        if (std::find(names->begin(), names->end(), entry) == names->end()) names->push_back(std::move(entry));
    }
    return names;
}

Result<std::unique_ptr<ByteSource>> HubFolder::open(std::string_view name) const {
    auto remote = remote_.find(name);
    if (remote == remote_.end()) {
        if (offline_ && !cache_.is_regular_file(name)) {
            return fail(HubError{.fault = HubFault::OfflineNoFile, .file = std::string(name), .path = file_path(name)});
        }
        return cache_.open(name);
    }
    // Held through finish_open, so a second caller for the same name waits, then finds the shard
    // in opened_.
    std::lock_guard lock(mu_);
    auto it = opened_.find(name);
    if (it == opened_.end()) {
        auto o = opening_.find(name);
        std::shared_ptr<RemoteShard> shard =
            o != opening_.end() ? o->second : RemoteShard::start_open(session_, remote->second);
        // Removed before the wait because finish_open gives up the head sink and can run only
        // once; after a failure the next call starts a new request.
        if (o != opening_.end()) opening_.erase(o);
        if (auto st = shard->finish_open(); !st) return std::unexpected(st.error());
        // Must follow finish_open: from here the session may stream this shard ahead, which needs
        // the size set there.
        session_->opened(shard);
        it = opened_.emplace(std::string(name), std::move(shard)).first;
    }
    return std::unique_ptr<ByteSource>(std::make_unique<RemoteShardSource>(it->second));
}

Result<std::unique_ptr<ModelFolder>> open_hub_folder(const std::string& repo_id, const HubSettings& hub,
                                                     const StreamSettings& stream, RepoListener& listener) {
    // One scheduler for the listing, the small files and the weights: each
    // weight file's first bytes are asked for as soon as it is listed.
    std::shared_ptr<StreamSession> session = std::make_shared<StreamSession>(stream, listener);
    std::map<std::string, std::shared_ptr<RemoteShard>, std::less<>> opening;
    RepoTransfers transfers{&session->scheduler(), [&](const HubFile& file) {
                                opening.emplace(file.name, RemoteShard::start_open(session, file));
                            }};
    auto repo = prepare_repo(repo_id, hub, WeightFiles::LeaveRemote, listener, transfers);
    // On failure the shards in opening are destroyed, each cancelling its first request and
    // waiting for it to end.
    if (!repo) return std::unexpected(repo.error());
    return std::unique_ptr<ModelFolder>(std::make_unique<HubFolder>(*repo, std::move(session), std::move(opening)));
}

}  // namespace kelvamoor

// A Hub repository as a model folder without its weights on disk: the
// small files (configuration, index, tokenizer) from the cache, the weight
// files read from the Hub while the conversion runs. Listing and file
// tests answer as a complete copy of the repository would, so the shard
// rules find the same shards in the same order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "hf_downloader/hf_downloader.h"
#include "hub_stream/remote_shard.h"
#include "model/model_folder.h"

namespace kelvamoor {

class HubFolder final : public ModelFolder {
public:
    // `session` does the transfers of the weight files; `opening` holds
    // those whose first bytes were asked for already.
    HubFolder(const RepoFiles& repo, std::shared_ptr<StreamSession> session,
              std::map<std::string, std::shared_ptr<RemoteShard>, std::less<>> opening);

    // The repository's cache folder.
    const std::string& path() const override { return cache_.path(); }
    bool is_regular_file(std::string_view name) const override;
    Result<std::string> read_text(std::string_view name) const override;
    // The cache folder's entries, and the weight files on the Hub (their
    // first path component for those in sub-folders).
    Result<std::vector<std::string>> list() const override;
    // A weight file on the Hub is opened there once (its version and
    // header fixed), and every later opening reuses that.
    Result<std::unique_ptr<ByteSource>> open(std::string_view name) const override;

private:
    LocalFolder cache_;
    std::map<std::string, HubFile, std::less<>> remote_;
    bool offline_ = false;
    // The weight files' transfers and memory.
    std::shared_ptr<StreamSession> session_;
    mutable std::mutex mu_;
    // Weight files whose first bytes are on their way; each is kept from its
    // first opening on.
    mutable std::map<std::string, std::shared_ptr<RemoteShard>, std::less<>> opening_;
    mutable std::map<std::string, std::shared_ptr<RemoteShard>, std::less<>> opened_;
};

// Lists the repository, puts its small files in the cache, and gives the
// folder to convert, its weight files left on the Hub (those the cache
// holds complete are read from there). The first bytes of each weight file
// are asked for as soon as it is listed, while the small files download.
Result<std::unique_ptr<ModelFolder>> open_hub_folder(const std::string& repo_id, const HubSettings& hub,
                                                     const StreamSettings& stream, RepoListener& listener);

}  // namespace kelvamoor

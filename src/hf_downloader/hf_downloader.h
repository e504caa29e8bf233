// Fetching a model repository from the Hub into the local cache.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "common/types.h"
#include "hf_downloader/download.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/listing.h"
#include "hf_downloader/scheduler.h"
#include "hf_downloader/transfer.h"

namespace kelvamoor {

// What the Hub client is told by the one who runs it.
struct HubSettings {
    std::string base_url = std::string(kDefaultHubUrl);  // without a trailing "/"
    // Sent with every request to the Hub's own URLs; refused before any
    // request when it holds a control character.
    std::optional<std::string> token;
    bool offline = false;     // no request at all: the cache as it is
    std::string cache_root;   // the folder holding every repository's folder
    TransferOptions transfer;
    Profile profile = Profile::Exact;  // the engine profile fetches the chat template file too
};

// Lists the repository, downloads the missing wanted files into the cache
// and returns the repository's cache folder.
Result<std::string> download_repo(const std::string& repo_id, const HubSettings& settings, RepoListener& listener);

// What happens to the weight files (".safetensors" in any letter case).
enum class WeightFiles {
    Download,     // into the cache, like every other file
    LeaveRemote,  // left on the Hub to be read from there; the cache's complete ones are used
};

// A repository ready to be converted: its cache folder, the weight files
// left on the Hub (listing order), and whether the run is offline (the
// cache alone, no request made).
struct RepoFiles {
    std::string folder;
    std::vector<HubFile> remote;
    bool offline = false;
};

// Where prepare_repo makes its requests, and who hears of each weight file
// left on the Hub as soon as it is listed (its first bytes can then be asked
// for while the small files still download).
struct RepoTransfers {
    TransferScheduler* scheduler = nullptr;  // nothing: one of its own
    std::function<void(const HubFile&)> left_remote = {};
};

// download_repo, with the weight files handled as `weights` says.
Result<RepoFiles> prepare_repo(const std::string& repo_id, const HubSettings& settings, WeightFiles weights,
                               RepoListener& listener, const RepoTransfers& transfers = {});

// The selection rule for listed file names; the engine profile wants
// chat_template.jinja as well.
bool is_wanted_file(std::string_view name, Profile profile = Profile::Exact);

// Whether a listed name is a weight file: ".safetensors" in any letter case.
bool is_weight_file(std::string_view name);

}  // namespace kelvamoor

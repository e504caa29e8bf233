// Fetching a model repository from the Hub into the local cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "hf_downloader/transfer.h"

namespace kelvamoor {

// Lists the repository, downloads the missing wanted files into the cache
// and returns the repository's cache folder.
Result<std::string> download_repo(const std::string& repo_id, const std::optional<std::string>& cache_dir);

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

// download_repo, with the weight files handled as `weights` says. A weight
// file left on the Hub gets one line saying so instead of the download's.
Result<RepoFiles> prepare_repo(const std::string& repo_id, const std::optional<std::string>& cache_dir,
                               WeightFiles weights);

// The selection rule for listed file names.
bool is_wanted_file(std::string_view name);

// Whether a listed name is a weight file: ".safetensors" in any letter case.
bool is_weight_file(std::string_view name);

}  // namespace kelvamoor

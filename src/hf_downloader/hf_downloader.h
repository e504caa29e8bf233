// Fetching a model repository from the Hub into the local cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/run_error.h"

namespace kelvamoor {

// Lists the repository, downloads the missing wanted files into the cache
// and returns the repository's cache folder.
Result<std::string> download_repo(const std::string& repo_id, const std::optional<std::string>& cache_dir);

// The selection rule for listed file names.
bool is_wanted_file(std::string_view name);

}  // namespace kelvamoor

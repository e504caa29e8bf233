// The cache of downloaded repositories and the download of one file into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/run_error.h"

namespace kelvamoor {

// The folder holding every repository: `cache_dir` as given, otherwise
// {home}/.cache/kelvamoor/hf with "." for a missing home.
std::string cache_root(const std::optional<std::string>& cache_dir, const char* home);

// The repository's folder name: the id with every "/" made "--". Ids that
// would name the cache root itself or its parent are refused.
Result<std::string> repo_folder_name(std::string_view repo_id);

// {base}/{repo_id}/resolve/main/{name}
std::string file_url(std::string_view base, std::string_view repo_id, std::string_view name);

// A "Content-Length" value when it is a plain unsigned decimal number.
std::optional<uint64_t> parse_announced_size(std::optional<std::string_view> header);

// "\r[kelvamoor]   {name}: {pct}% ({received MiB}MB/{announced MiB}MB)";
// `announced` must not be 0.
std::string progress_line(std::string_view name, uint64_t received, uint64_t announced);

// Fetches one file to `target` with the progress line. The body goes to a
// hidden temporary file beside the target, which takes the target's name
// only once the body is complete; on failure it is removed.
Status download_file(const std::string& url, const std::optional<std::string>& token,
                     const std::string& target, std::string_view name);

}  // namespace kelvamoor

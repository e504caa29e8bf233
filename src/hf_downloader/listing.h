// The Hub's side of a download: where it is, who asks, and which of a
// repository's files a conversion needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "common/types.h"
#include "hf_downloader/scheduler.h"
#include "hf_downloader/transfer.h"

namespace kelvamoor {

inline constexpr std::string_view kDefaultHubUrl = "https://huggingface.co";

// Refuses a token with a control character, which would end the header
// line it is sent in.
Status check_token(const std::optional<std::string>& token);

// Lists the repository through the model API (through the scheduler,
// with its retries) and returns the wanted file names in listing order.
Result<std::vector<std::string>> list_repo_files(TransferScheduler& scheduler, std::string_view base_url,
                                                 const std::string& repo_id, const std::optional<std::string>& token,
                                                 Profile profile = Profile::Exact);

// The wanted names of a listing document, in its order.
Result<std::vector<std::string>> select_listed_files(std::string_view body, const std::string& repo_id,
                                                     Profile profile = Profile::Exact);

}  // namespace kelvamoor

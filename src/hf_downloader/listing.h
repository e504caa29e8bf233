// The Hub's side of a download: where it is, who asks, and which of a
// repository's files a conversion needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "hf_downloader/transfer.h"

namespace kelvamoor {

inline constexpr std::string_view kDefaultHubUrl = "https://huggingface.co";

// The Hub's base URL: HF_ENDPOINT when set and not empty (trailing slashes
// dropped), otherwise the public Hub.
std::string hub_base_url();

// HF_TOKEN as it is (even empty); nothing when unset or not valid UTF-8.
// A token with a control character (which would end the header line it
// is sent in) is refused.
Result<std::optional<std::string>> hub_token();

// Whether an environment switch is on: "1", "true", "yes" or "on", in any
// letter case.
bool env_switch(const char* name);

// Whether HF_HUB_OFFLINE asks for no request at all.
bool hub_offline();

// Lists the repository through the model API and returns the wanted file
// names in listing order.
Result<std::vector<std::string>> list_repo_files(const std::string& repo_id, const std::optional<std::string>& token,
                                                 const TransferOptions& options);

// The wanted names of a listing document, in its order.
Result<std::vector<std::string>> select_listed_files(std::string_view body, const std::string& repo_id);

}  // namespace kelvamoor

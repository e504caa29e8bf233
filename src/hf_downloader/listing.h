// The Hub's side of a download: where it is, who asks, and which of a
// repository's files a conversion needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"

namespace kelvamoor {

inline constexpr std::string_view kDefaultHubUrl = "https://huggingface.co";

// The Hub's base URL: HF_ENDPOINT when set and not empty (trailing slashes
// dropped), otherwise the public Hub.
std::string hub_base_url();

// HF_TOKEN as it is (even empty); nothing when unset or not valid UTF-8.
std::optional<std::string> hub_token();

// Lists the repository through the model API and returns the wanted file
// names in listing order.
Result<std::vector<std::string>> list_repo_files(const std::string& repo_id,
                                                 const std::optional<std::string>& token);

// The wanted names of a listing document, in its order.
Result<std::vector<std::string>> select_listed_files(std::string_view body, const std::string& repo_id);

}  // namespace kelvamoor

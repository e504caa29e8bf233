#include "hf_downloader/hf_downloader.h"
// Placeholder until the Hub client lands.
namespace kelvamoor {
Result<std::string> download_repo(const std::string&, const std::optional<std::string>&) { return fail("not implemented"); }
bool is_wanted_file(std::string_view) { return false; }
}  // namespace kelvamoor

#include "arch_handlers/arch_registry.h"
// Placeholder until the registry lands.
namespace kelvamoor {
Result<ArchInfo> detect_architecture(const HfConfig&) { return fail("not implemented"); }
ArchInfo detect_architecture_name(std::string_view) { return {}; }
std::string arch_file_name(std::string_view upper) { return std::string(upper); }
}  // namespace kelvamoor

#include "safetensors/safetensors.h"
// Placeholder until the reader lands.
namespace kelvamoor {
Result<SafetensorsFile> SafetensorsFile::open(const std::string&) { return fail("not implemented"); }
SafetensorsFile::SafetensorsFile(SafetensorsFile&&) noexcept = default;
SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&&) noexcept = default;
SafetensorsFile::~SafetensorsFile() = default;
std::vector<std::string> SafetensorsFile::names() const { return {}; }
const TensorEntry* SafetensorsFile::find(std::string_view) const { return nullptr; }
std::span<const uint8_t> SafetensorsFile::bytes(const TensorEntry&) const { return {}; }
void SafetensorsFile::release(std::span<const uint8_t>) const {}
}  // namespace kelvamoor

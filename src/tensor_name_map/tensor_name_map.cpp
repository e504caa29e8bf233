#include "tensor_name_map/tensor_name_map.h"
// Placeholder until the name map lands.
namespace kelvamoor {
MappedName translate_tensor_name(std::string_view name) { return {std::string(name), false}; }
std::string map_tensor_name(std::string_view name, bool) { return std::string(name); }
}  // namespace kelvamoor

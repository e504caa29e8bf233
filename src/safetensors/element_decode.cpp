#include "safetensors/element_decode.h"
// Placeholder until the decoder lands.
namespace kelvamoor {
std::optional<DType> parse_dtype(std::string_view) { return std::nullopt; }
size_t dtype_size(DType) { return 4; }
float f16_to_f32(uint16_t) { return 0; }
void decode_elements(DType, const uint8_t*, std::span<float>) {}
Result<std::vector<float>> decode_tensor_data(std::string_view, std::span<const uint8_t>) { return fail("not implemented"); }
}  // namespace kelvamoor

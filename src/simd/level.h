// Instruction-set levels of the vector decoders and encoders. The scalar
// level is the reference every other level reproduces byte for byte.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kelvamoor {

enum class SimdLevel { Scalar, Avx2, Avx512, Neon };

// "scalar", "avx2", "avx512", "neon".
std::string_view simd_level_name(SimdLevel level);
std::optional<SimdLevel> simd_level_from_name(std::string_view name);

// Whether this build has the level's code and this processor can run it.
bool simd_level_available(SimdLevel level);
// The levels that can run here, the scalar one first.
std::span<const SimdLevel> available_simd_levels();
// The fastest level this processor can run.
SimdLevel best_simd_level();

// The level to use: the one named when this processor can run it
// ("scalar" forces the reference code), otherwise the fastest one.
SimdLevel choose_simd_level(std::optional<std::string_view> requested);

}  // namespace kelvamoor

/*
 * Finds which SIMD levels this processor can run and picks one, by name or the highest available.
 * The processor is probed once, on first use, and the resulting list answers every later query.
 * Level names and enumerator values are tied together by position in kLevelNames.
 */
#include "simd/level.h"

#include <array>
#include <vector>

namespace kelvamoor {
namespace {

// The position is the numeric value of the SimdLevel, so the order must follow the enumeration;
// probing and both name lookups cast between the two.
constexpr std::array<std::string_view, 4> kLevelNames = {"scalar", "avx2", "avx512", "neon"};

bool cpu_runs(SimdLevel level) {
    switch (level) {
        case SimdLevel::Scalar:
            return true;
#if defined(__x86_64__)
        case SimdLevel::Avx2:
            // Fills the data that __builtin_cpu_supports reads, which matters if this runs during
            // static initialisation.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
        case SimdLevel::Avx512:
            __builtin_cpu_init();
            // The same features as the KELVAMOOR_AVX512 target. AVX2 and F16C are included because
            // the AVX-512 decoders hand their tails to the AVX2 ones.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") &&
                   __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl");
#elif defined(__aarch64__)
        case SimdLevel::Neon:
            return true;  // part of the base architecture
#endif
        default:
            return false;
    }
}

std::vector<SimdLevel> probe_levels() {
    std::vector<SimdLevel> levels;
    // Scalar passes on every processor, so the list is never empty and best_simd_level may call
    // back() on it.
    for (size_t i = 0; i < kLevelNames.size(); ++i) {
        const auto level = static_cast<SimdLevel>(i);
        if (cpu_runs(level)) levels.push_back(level);
    }
    return levels;
}

const std::vector<SimdLevel>& levels_here() {
    // A local static is initialised once even with several threads calling, and it lasts until
    // exit, so spans over it stay valid.
    static const std::vector<SimdLevel> levels = probe_levels();
    return levels;
}

}  // namespace

std::string_view simd_level_name(SimdLevel level) {
    const auto i = static_cast<size_t>(level);
    return i < kLevelNames.size() ? kLevelNames[i] : "?";
}

std::optional<SimdLevel> simd_level_from_name(std::string_view name) {
    for (size_t i = 0; i < kLevelNames.size(); ++i) {
        if (kLevelNames[i] == name) return static_cast<SimdLevel>(i);
    }
    return std::nullopt;
}

bool simd_level_available(SimdLevel level) {
    for (SimdLevel l : levels_here()) {
        if (l == level) return true;
    }
    return false;
}

std::span<const SimdLevel> available_simd_levels() { return levels_here(); }

// Levels are probed in ascending order, so the last one is the fastest.
SimdLevel best_simd_level() { return levels_here().back(); }

SimdLevel choose_simd_level(std::optional<std::string_view> requested) {
    if (requested) {
        auto named = simd_level_from_name(*requested);
        // An unknown name or a level that cannot run here is not an error: asking for "avx512"
        // where AVX2 is the highest level gives Avx2.
        if (named && simd_level_available(*named)) return *named;
    }
    return best_simd_level();
}

}  // namespace kelvamoor

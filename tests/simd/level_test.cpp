/*
 * Checks the SIMD level functions against one another: names turn back into their levels, the
 * available levels run from scalar to the best one, and a choice by name falls back to the best.
 */
#include <gtest/gtest.h>

#include "simd/level.h"

using namespace kelvamoor;

TEST(SimdLevels, NamesAndAvailability) {
    for (SimdLevel l : {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512, SimdLevel::Neon}) {
        EXPECT_EQ(simd_level_from_name(simd_level_name(l)), l);
    }
    // Names are matched by case.
    EXPECT_EQ(simd_level_from_name("SCALAR"), std::nullopt);
    ASSERT_FALSE(available_simd_levels().empty());
    EXPECT_EQ(available_simd_levels().front(), SimdLevel::Scalar);
    EXPECT_EQ(available_simd_levels().back(), best_simd_level());
    // A level asked for is used when it can run here; anything else gives
    // the fastest one.
    for (SimdLevel l : {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512, SimdLevel::Neon}) {
        EXPECT_EQ(choose_simd_level(simd_level_name(l)), simd_level_available(l) ? l : best_simd_level());
    }
    // No name, an unknown name and an empty one are treated alike.
    for (auto other : {std::optional<std::string_view>(), std::optional<std::string_view>("SCALAR"),
                       std::optional<std::string_view>("")}) {
        EXPECT_EQ(choose_simd_level(other), best_simd_level());
    }
#if defined(__aarch64__)
    EXPECT_EQ(best_simd_level(), SimdLevel::Neon);
#endif
}

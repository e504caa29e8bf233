#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite:
#   1. the test programs (release build, with the program and the benchmarks),
#   2. the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#      (clang's build, which holds the fuzz targets too),
#   3. a short run of every fuzz target, from that build,
#   4. on x86-64, the AArch64 cross build, its tests under emulation, and a byte-for-byte
#      comparison of converted files with the native program (KELVAMOOR_CROSS=0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS=0
stage() { echo; echo "=== $* (at ${SECONDS} s)"; }

stage "build and test"
scripts/setup.sh --tests
scripts/build.sh all
jobs=$(nproc 2>/dev/null || echo 2)
# No test found means GoogleTest went missing: that is a failure here.
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

stage "sanitizers"
scripts/sanitize_test.sh

stage "fuzzing"
FUZZ_BUILD_DIR=build-asan FUZZ_CONFIGURE=0 scripts/fuzz.sh "${KELVAMOOR_FUZZ_SECONDS:-10}"

# On x86-64 the suite also runs for AArch64 under emulation (arm64 packages
# come in through multiarch); KELVAMOOR_CROSS=0 leaves that stage out.
if [ "$(uname -m)" = x86_64 ] && [ "${KELVAMOOR_CROSS:-1}" != 0 ]; then
  stage "aarch64"
  scripts/cross_test.sh
fi

stage "all passed in ${SECONDS} s"

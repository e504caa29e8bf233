#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite:
#   1. the test programs (release build),
#   2. the same suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. a short run of every fuzz target,
#   4. with KELVAMOOR_CROSS=1, the AArch64 cross build, its tests under emulation, and a byte-for-
#      byte comparison of converted files with the native program.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS=0
stage() { echo; echo "=== $* (at ${SECONDS} s)"; }

stage "build and test"
scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j "$jobs"

stage "sanitizers"
scripts/sanitize_test.sh

stage "fuzzing"
scripts/fuzz.sh "${KELVAMOOR_FUZZ_SECONDS:-15}"

# The AArch64 stage installs arm64 packages through multiarch and takes
# several minutes; it runs when KELVAMOOR_CROSS=1.
if [ "${KELVAMOOR_CROSS:-0}" = 1 ]; then
  stage "aarch64"
  scripts/cross_test.sh
fi

stage "all passed in ${SECONDS} s"

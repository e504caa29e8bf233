#!/usr/bin/env bash
# Installs what the program needs and builds the release program into
# build/, with nothing else:
#
#   scripts/build.sh                  build/kelvamoor
#   scripts/build.sh bench_convert    the program and the named targets
#   scripts/build.sh all              every target the configuration has
#                                     (the tests only where GoogleTest is
#                                     installed: scripts/setup.sh --tests)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The tests' own code needs no -O3: -O1 builds it a third faster.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVAMOOR_TEST_CODE_FLAGS=-O1 >/dev/null
if [ "${1:-}" = all ]; then
  cmake --build build
else
  cmake --build build --target kelvamoor "$@"
fi

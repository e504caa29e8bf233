#!/usr/bin/env bash
# Builds the program and the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan (or the folder given as the first
# argument) and runs the suite there. Installs the dependencies first.
# Any sanitizer report fails the test that triggered it.
#
# The build is clang's, with the fuzz targets beside the tests (every module
# instrumented for coverage as well), so that scripts/fuzz.sh can run them
# from the same folder without building the modules again
# (FUZZ_BUILD_DIR=build-asan FUZZ_CONFIGURE=0, as the test command does).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-asan}
jobs=$(nproc 2>/dev/null || echo 2)
SECONDS=0

scripts/setup.sh --tests
source scripts/find_clang.sh
# -O1 with line tables: stack traces with files and lines, in a third less
# compile time than -O2 -g; the tests' own code at -O0, which compiles in
# half the time of -O1.
cmake -S . -B "$dir" -G Ninja -DKELVAMOOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DKELVAMOOR_TEST_CODE_FLAGS=-O0 >/dev/null
mapfile -t tests < <(ninja -C "$dir" -t targets all | sed -n 's/^\(test_[A-Za-z0-9_]*\): .*/\1/p')
ninja -C "$dir" -j "$jobs" kelvamoor "${tests[@]}" fuzz_all >"$dir/build.log" 2>&1 || {
    tail -n 50 "$dir/build.log"
    exit 1
}
echo "[sanitize] build: $SECONDS s"

# The program started by the tests inherits these. UBSan already stops at
# the first finding (-fno-sanitize-recover=all); the stack trace shows where.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"

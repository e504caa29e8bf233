#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang and runs each one for
# the given number of seconds (default 30), two at a time. Prints, per
# target, the executions per second and the time it ran; exits non-zero
# when a target finds a crash, a leak, a hang or runs out of memory.
#
#   scripts/fuzz.sh [SECONDS]
#
# Settings from the environment:
#   FUZZ_BUILD_DIR  build folder (default build-fuzz)
#   FUZZ_CONFIGURE  0: the build folder is configured already (the test
#                   command fuzzes with the sanitizer build, which holds
#                   the targets as well)
#   FUZZ_JOBS       targets run at the same time (default 2)
#   FUZZ_TARGETS    space-separated target names to run (default all),
#                   e.g. "safetensors config"
#   FUZZ_CC, FUZZ_CXX  the clang to build with (default the newest clang 19+)
#
# The seed corpus in fuzz/corpus/<target> is only read; what the fuzzer
# learns goes to {build folder}/corpus/<target>, and a crashing input to
# {build folder}/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-2}

source scripts/find_clang.sh

# FUZZ_CONFIGURE=0: the build folder is configured already (the sanitizer
# build, which has the fuzz targets too).
if [[ ${FUZZ_CONFIGURE:-1} != 0 ]]; then
  cmake -S . -B "$build" -G Ninja -DKELVAMOOR_FUZZ=ON -DKELVAMOOR_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target fuzz_all -- -j "$jobs" >"$build/fuzz-build.log" 2>&1 || {
  tail -n 40 "$build/fuzz-build.log" >&2
  exit 1
}

# Longest input per target: enough for the format, small enough to stay fast.
declare -A max_len=(
  [safetensors]=4096 [config]=4096 [index]=4096 [tokenizer]=8192
  [hub_listing]=4096 [content_length]=64 [cli]=512 [tensor_name]=512
)
targets=(${FUZZ_TARGETS:-$(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz.cpp||')})

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local t=$1 bin="$build/fuzz/fuzz_$1"
  local work="$build/corpus/$t" log="$build/logs/$t.log"
  mkdir -p "$work"
  local start end
  start=$(date +%s.%N)
  set +e
  "$bin" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -rss_limit_mb=2048 \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1
  local rc=$?
  set -e
  end=$(date +%s.%N)
  local execs rate
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  local took
  took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
  if ((rc == 0)); then
    printf 'fuzz_%-15s %8s exec/s  %6s runs  %4s s  ok\n' "$t" "${rate:-?}" "${execs:-?}" "$took"
  else
    printf 'fuzz_%-15s %8s exec/s  %6s runs  %4s s  FAILED (exit %d), log %s\n' \
      "$t" "${rate:-?}" "${execs:-?}" "$took" "$rc" "$log"
    grep -E -A 30 '^==[0-9]+==ERROR|runtime error|check failed|deadly signal' "$log" | head -n 60
    return 1
  fi
}

failed=0
running=0
for t in "${targets[@]}"; do
  if [[ ! -x $build/fuzz/fuzz_$t ]]; then
    echo "fuzz.sh: no target fuzz_$t" >&2
    failed=1
    continue
  fi
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done

if ((failed)); then
  echo "fuzz.sh: a target failed; crashing inputs are in $build/artifacts" >&2
  exit 1
fi
echo "fuzz.sh: every target ran clean for ${seconds} s"

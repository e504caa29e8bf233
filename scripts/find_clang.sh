# Sourced by the scripts that build with clang (the sanitizer and fuzzing
# builds): sets CC and CXX to the newest clang whose version is 19 or later,
# unless FUZZ_CC and FUZZ_CXX name one. Fails with what to install when
# there is none.
find_clang() {
  local v
  for v in 21 20 19; do
    if command -v "clang++-$v" >/dev/null && command -v "clang-$v" >/dev/null; then
      echo "clang-$v clang++-$v"
      return
    fi
  done
  if command -v clang++ >/dev/null; then
    v=$(clang++ -dumpversion | cut -d. -f1)
    if ((v >= 19)); then
      echo "clang clang++"
      return
    fi
  fi
  echo "clang 19 or later is needed (Debian: clang-19 libclang-rt-19-dev)" >&2
  return 1
}
if [[ -n ${FUZZ_CXX:-} ]]; then
  CC=${FUZZ_CC:-clang}
  CXX=$FUZZ_CXX
else
  compilers=$(find_clang) || exit 2
  read -r CC CXX <<<"$compilers"
fi
export CC CXX

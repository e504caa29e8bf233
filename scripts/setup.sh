#!/usr/bin/env bash
# Installs build dependencies from Debian's archive, doing nothing when they
# are present already.
#
#   scripts/setup.sh           what the program needs (compiler, build tools,
#                              and the libraries it links)
#   scripts/setup.sh --tests   that, and what the test command needs besides:
#                              GoogleTest, the openssl and curl commands the
#                              Hub tests and benchmarks start, and clang 19
#                              for the fuzz targets
#
# (scripts/cross_test.sh installs the AArch64 tools it needs itself.)
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libicu-dev libssl-dev
)
TEST_PACKAGES=(
  libgtest-dev openssl curl
  clang-19 libclang-rt-19-dev
)

case "${1:-}" in
  "") ;;
  --tests) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [--tests]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

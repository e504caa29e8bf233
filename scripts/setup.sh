#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive. Does
# nothing when they are all present already. (clang 19 builds the fuzz
# targets; scripts/cross_test.sh installs the AArch64 tools it needs.)
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libicu-dev libssl-dev openssl
  curl
  libgtest-dev
  clang-19 libclang-rt-19-dev
)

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

# Cross build for 64-bit ARM Linux on a Debian x86-64 machine:
#
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DKELVAMOOR_HUB=OFF
#
# Compiler: Debian's cross toolchain (g++-aarch64-linux-gnu), whose C and C++
# runtime lives under /usr/aarch64-linux-gnu. Libraries: the arm64 packages
# of Debian's multiarch layout (libicu-dev:arm64, libgtest-dev:arm64 after
# `dpkg --add-architecture arm64`), which install under
# /usr/lib/aarch64-linux-gnu beside the native ones. Header-only libraries
# (nlohmann-json3-dev) are shared with the native build.
#
# Programs built for the target, the test binaries among them, run under
# qemu-user (package qemu-user); ctest and test discovery go through it, and
# the tests start the program through a generated wrapper script.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and package files are looked up in lib/aarch64-linux-gnu under
# the usual prefixes, never in the native lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# qemu finds the target's dynamic loader and runtime libraries where
# multiarch puts them (libc6:arm64, libstdc++6:arm64 and libicu72:arm64 under
# /lib and /usr/lib/aarch64-linux-gnu). No -L prefix: with one, this qemu
# (Debian 12) hangs in the child of a fork, and the tests fork to run
# helper programs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

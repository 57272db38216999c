#!/usr/bin/env bash
# Cross-builds reachmark.exe: one static 64-bit Windows console program that
# needs nothing but Windows' own DLLs.
#   scripts/build-windows.sh [CMake arguments...]
# e.g. scripts/build-windows.sh -DREACHMARK_CLOUD_ROOT_CA=/path/to/root.pem
# Installs what it needs through apt, builds the libraries once into a cache
# outside the checkout (REACHMARK_WINDOWS_CACHE, default
# ~/.cache/reachmark/windows), then builds into REACHMARK_WINDOWS_BUILD
# (default build/windows). REACHMARK_WINDOWS_TARGET names what to build (default reachmark;
# "all" with -DREACHMARK_TESTS=ON builds the unit tests too). The last line of output is the
# .exe's path.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${REACHMARK_WINDOWS_CACHE:-${HOME:-/root}/.cache/reachmark/windows}"
build="${REACHMARK_WINDOWS_BUILD:-$root/build/windows}"

"$root/scripts/install-deps.sh" --windows >&2
sysroot="$("$root/scripts/windows/build-deps.sh" "$cache")"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DREACHMARK_WINDOWS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DREACHMARK_TESTS=OFF "$@" >&2
cmake --build "$build" --target "${REACHMARK_WINDOWS_TARGET:-reachmark}" -j"$(nproc)" >&2
echo "$build/reachmark.exe"

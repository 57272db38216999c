#!/usr/bin/env bash
# Cross-builds reachmark.exe: one static 64-bit Windows console program that
# needs nothing but Windows' own DLLs.
#   scripts/build-windows.sh [--release] [CMake arguments...]
# e.g. scripts/build-windows.sh -DREACHMARK_CLOUD_ROOT_CA=/path/to/root.pem
# Installs what it needs through apt, builds the libraries once into a cache
# outside the checkout (REACHMARK_WINDOWS_CACHE, default
# ~/.cache/reachmark/windows), then builds into REACHMARK_WINDOWS_BUILD
# (default build/windows), with REACHMARK_WINDOWS_JOBS jobs (default: one per core). REACHMARK_WINDOWS_TARGET names what to build (default reachmark;
# "all" with -DREACHMARK_TESTS=ON builds the unit tests too). The last line of output is the
# .exe's path.
#
# --release builds the program to hand out and packs it (scripts/windows/package.sh):
# build/windows/reachmark-VERSION-windows-x86_64.zip with the stripped .exe, a README.txt and the
# licences, the symbols beside it. The same commit gives the same bytes in any folder: no
# checkout or cache path in the program, no link time, deterministic archives, and the last
# commit's time (SOURCE_DATE_EPOCH) wherever a date is kept. The last line is then the zip's path.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${REACHMARK_WINDOWS_CACHE:-${HOME:-/root}/.cache/reachmark/windows}"
build="${REACHMARK_WINDOWS_BUILD:-$root/build/windows}"
release=0
if [[ "${1:-}" == --release ]]; then
  release=1
  shift
fi

"$root/scripts/install-deps.sh" --windows >&2
sysroot="$("$root/scripts/windows/build-deps.sh" "$cache")"
release_settings=()
if ((release)); then
  export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}"
  release_settings=(-DREACHMARK_TESTS=OFF)
fi
reproducible=OFF
((release)) && reproducible=ON
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DREACHMARK_WINDOWS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DREACHMARK_TESTS=OFF -DREACHMARK_REPRODUCIBLE="$reproducible" "$@" "${release_settings[@]}" >&2
cmake --build "$build" --target "${REACHMARK_WINDOWS_TARGET:-reachmark}" -j"${REACHMARK_WINDOWS_JOBS:-$(nproc)}" >&2
if ((release)); then
  "$root/scripts/windows/package.sh" "$build" "$cache" | tail -n 1
else
  echo "$build/reachmark.exe"
fi

#!/usr/bin/env bash
# Configures the fuzz build (clang 19 with libFuzzer, everything instrumented
# and under ASan and UBSan) in build/fuzz, or in $REACHMARK_FUZZ_BUILD, and
# builds the given targets, by default every fuzz target (fuzz_<name> for each
# fuzz/<name>.cpp). Prints the build directory.
#   scripts/fuzz-build.sh [target...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${REACHMARK_FUZZ_BUILD:-$root/build/fuzz}"
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in "$root"/fuzz/*.cpp; do targets+=("fuzz_$(basename "$src" .cpp)"); done
fi
CXX="${CXX:-clang++-19}" cmake -S "$root" -B "$dir" -DREACHMARK_TESTS=OFF -DREACHMARK_FUZZ=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" >&2
echo "$dir"

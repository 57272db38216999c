#!/usr/bin/env bash
# Installs the dependencies, builds reachmark and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DREACHMARK_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target reachmark -j"$(nproc)" >/dev/null
exec "$root/build/release/reachmark" "$@"

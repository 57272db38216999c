#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets again, fuzz/corpus/<target>/,
# from the program's own encoders (fuzz/tools/make_corpus.cpp). The output is
# the same on every run; commit what changed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$("$root/scripts/fuzz-build.sh" make_fuzz_corpus)"
"$dir/make_fuzz_corpus" "$root/fuzz/corpus"
git -C "$root" status --short -- fuzz/corpus

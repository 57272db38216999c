#!/usr/bin/env bash
# Checks that the Windows release is reproducible on another machine: clones one commit twice,
# into two fresh folders of different names and depths, builds the release in each
# (scripts/build-windows.sh --release, with the compiler cache off so that neither build reuses
# the other's objects) against two different library caches (another home or cache folder of
# another build machine), compares the SHA-256 of reachmark.exe and of the zip, and looks for
# this machine's folders (the clones, the caches, the home folder) in the program's bytes and
# its symbols.
#
#   scripts/windows/check-reproducible.sh [--caches CACHE_A CACHE_B] [COMMIT]
#
# COMMIT defaults to HEAD of this checkout. Without --caches the two caches are new folders
# beside the clones, where the libraries are built from their sources twice (a quarter of an
# hour each); with --caches, two cache folders of build-deps.sh that need not be built yet.
# Prints both builds' sums; exits 0 when they are the same and no folder shows, 1 when not. The
# clones stay in the folder it names when they differ, so that the two can be compared
# (diffoscope, cmp -l).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
caches=()
if [[ "${1:-}" == --caches ]]; then
  caches=("${2:?--caches needs two folders}" "${3:?--caches needs two folders}")
  shift 3
fi
commit="$(git -C "$root" rev-parse "${1:-HEAD}")"
work="$(mktemp -d "${TMPDIR:-/tmp}/reachmark-reproducible.XXXXXX")"
clones=("$work/first" "$work/second/one/level/deeper")
((${#caches[@]})) || caches=("$work/cache-a" "$work/other/cache-b")
for i in 0 1; do mkdir -p "${caches[$i]}" && caches[$i]="$(cd "${caches[$i]}" && pwd)"; done
[[ "${caches[0]}" != "${caches[1]}" ]] || { echo "the two caches must be different folders" >&2; exit 2; }

for clone in "${clones[@]}"; do
  git clone -q --no-checkout "$root" "$clone"
  git -C "$clone" checkout -q --detach "$commit"
done

sums=()
leaks=0
for i in 0 1; do
  clone="${clones[$i]}" cache="${caches[$i]}"
  echo "== building $commit in $clone with the libraries of $cache" >&2
  zip="$(CCACHE_DISABLE=1 REACHMARK_WINDOWS_CACHE="$cache" "$clone/scripts/build-windows.sh" --release 2>"$clone.log" |
    tail -n 1)" || { tail -n 40 "$clone.log" >&2; echo "the build in $clone failed; its log is $clone.log" >&2; exit 1; }
  exe="$(dirname "$zip")/package/reachmark.exe"
  sum="$(sha256sum "$exe" | cut -d' ' -f1) reachmark.exe
$(sha256sum "$zip" | cut -d' ' -f1) $(basename "$zip")"
  echo "$clone:"
  echo "$sum" | sed 's/^/  /'
  sums+=("$sum")
  # No folder of this machine in the program handed out nor in its symbols.
  for file in "$exe" "${zip%.zip}.debug"; do
    for folder in "$clone" "$cache" "$work" "${HOME:-/root}/"; do
      found="$(strings -a "$file" | grep -F -m 3 "$folder" || true)"
      if [[ -n "$found" ]]; then
        echo "  $(basename "$file") names $folder:"
        echo "$found" | sed 's/^/    /'
        leaks=1
      fi
    done
  done
done
((leaks)) || echo "no folder of the build machine (clones, caches, home) in reachmark.exe or its symbols"

echo "zip contents:"
python3 -m zipfile -l "$zip" | sed 's/^/  /'
if [[ "${sums[0]}" == "${sums[1]}" ]] && ((!leaks)); then
  echo "reproducible: the two builds of $commit are byte for byte the same"
  rm -rf "$work"
elif ((leaks)); then
  echo "NOT reproducible: the program holds a folder of the build machine (clones kept in $work)"
  exit 1
else
  echo "NOT reproducible: the builds of $commit differ (clones kept in $work)"
  exit 1
fi

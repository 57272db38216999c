#!/usr/bin/env bash
# Checks that the Windows release is reproducible: clones one commit twice, into two fresh folders
# of different names and depths, builds the release in each (scripts/build-windows.sh --release,
# with the compiler cache off so that neither build reuses the other's objects) and compares the
# SHA-256 of reachmark.exe and of the zip. Two full builds: minutes, not for CI.
#
#   scripts/windows/check-reproducible.sh [COMMIT]      (default: HEAD of this checkout)
#
# Prints both builds' sums; exits 0 when they are the same, 1 when not. The clones stay in the
# folder it names when they differ, so that the two can be compared (diffoscope, cmp -l).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
commit="$(git -C "$root" rev-parse "${1:-HEAD}")"
work="$(mktemp -d "${TMPDIR:-/tmp}/reachmark-reproducible.XXXXXX")"
clones=("$work/first" "$work/second/one/level/deeper")

for clone in "${clones[@]}"; do
  git clone -q --no-checkout "$root" "$clone"
  git -C "$clone" checkout -q --detach "$commit"
done

sums=()
for clone in "${clones[@]}"; do
  echo "== building $commit in $clone" >&2
  zip="$(CCACHE_DISABLE=1 "$clone/scripts/build-windows.sh" --release 2>"$clone.log" | tail -n 1)" ||
    { tail -n 40 "$clone.log" >&2; echo "the build in $clone failed; its log is $clone.log" >&2; exit 1; }
  exe="$(dirname "$zip")/package/reachmark.exe"
  sum="$(sha256sum "$exe" | cut -d' ' -f1) reachmark.exe
$(sha256sum "$zip" | cut -d' ' -f1) $(basename "$zip")"
  echo "$clone:"
  echo "$sum" | sed 's/^/  /'
  sums+=("$sum")
done

echo "zip contents:"
python3 -m zipfile -l "$zip" | sed 's/^/  /'
if [[ "${sums[0]}" == "${sums[1]}" ]]; then
  echo "reproducible: the two builds of $commit are byte for byte the same"
  rm -rf "$work"
else
  echo "NOT reproducible: the builds of $commit differ (clones kept in $work)"
  exit 1
fi

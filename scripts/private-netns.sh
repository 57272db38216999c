#!/usr/bin/env bash
# Runs a command in network and mount namespaces of its own, with only loopback, up:
#
#   private-netns.sh <command> [args...]
#
# CTest starts every integration and end-to-end test program through this script, so each test
# has loopback to itself (its servers' fixed addresses and ports collide with no other test's) and
# tests can run side by side. Needs root (as the namespaces do).
#
# Wine keeps its server's socket below a folder in /tmp; a private tmpfs there (and TMPDIR, where
# Debian's Wine looks) gives every namespace a wineserver of its own, which carries the Windows
# program's traffic inside this namespace and is stopped when the command ends.
set -uo pipefail
if [[ $(id -u) -ne 0 ]] || ! unshare --net --mount true 2>/dev/null; then
  echo "private-netns.sh: the integration and end-to-end tests need root, for network namespaces" >&2
  exit 1
fi
exec unshare --net --mount --fork --kill-child -- bash -c '
  ip link set lo up || exit 1
  d="/tmp/.wine-$(id -u)"
  mkdir -p "$d" && mount -t tmpfs -o mode=0700 tmpfs "$d" || exit 1
  export TMPDIR="$d"
  "$@"
  rc=$?
  if [[ -n "${WINEPREFIX:-}" ]] && command -v wineserver >/dev/null; then wineserver -k 2>/dev/null; fi
  exit $rc' _ "$@"

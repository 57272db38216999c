#!/usr/bin/env bash
# Builds a reachmark for the end-to-end environment:
#
#   build-reachmark.sh <dir> [--windows [CMake arguments...] | --pki]
#
# Makes <dir>/pki (a test root that doubles as the cloud's root, and its key) unless it exists
# and is valid for two more days, then configures and builds <dir>/build/reachmark with that
# root embedded, the environment's NTP server and fixed web hosts, the loopback prefixes where its
# servers live (not DNS sinks), and a short OpenVPN probe deadline, so that a dead endpoint fails in
# seconds rather than a minute (constants.sh). With
# --windows it builds the same program for Windows instead, <dir>/build-windows/reachmark.exe
# (scripts/build-windows.sh), passing it the CMake arguments that follow. Later runs only rebuild
# what changed. Prints the program's path. With --pki it only makes <dir>/pki (the test build
# makes its own e2e/build/reachmark from its libraries, CMakeLists.txt).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=constants.sh
. "$here/constants.sh"

dir="${1:?usage: build-reachmark.sh <dir> [--windows [CMake arguments...] | --pki]}"
windows=0 pki_only=0
if [[ "${2:-}" == --windows ]]; then windows=1; shift 2
elif [[ "${2:-}" == --pki ]]; then pki_only=1; shift 2
else shift; fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
if ! openssl x509 -in "$dir/pki/ca.crt" -noout -checkend 172800 >/dev/null 2>&1; then
  rm -rf "$dir/pki"
  "$here/pki.sh" init "$dir/pki"
fi
((pki_only)) && exit 0
settings=(-DREACHMARK_TESTS=OFF -DREACHMARK_BENCH=OFF
  -DREACHMARK_CLOUD_ROOT_CA="$dir/pki/ca.crt" -DREACHMARK_NTP_SERVER="$E2E_NTP_SERVER"
  -DREACHMARK_WEB_HOST_A="$E2E_WEB_HOST_A" -DREACHMARK_WEB_HOST_B="$E2E_WEB_HOST_B"
  -DREACHMARK_OPENVPN_PROBE_TIMEOUT_SECONDS="$E2E_PROBE_TIMEOUT_SECONDS"
  -DREACHMARK_LOOPBACK_HOSTS="$E2E_LOOPBACK_HOSTS")
if ((windows)); then
  REACHMARK_WINDOWS_BUILD="$dir/build-windows" "$root/scripts/build-windows.sh" "${settings[@]}" "$@" \
    >"$dir/build-windows.log" 2>&1 || { tail -50 "$dir/build-windows.log" >&2; exit 1; }
  echo "$dir/build-windows/reachmark.exe"
  exit 0
fi
cmake -S "$root" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${settings[@]}" >"$dir/cmake.log" 2>&1 \
  || { cat "$dir/cmake.log" >&2; exit 1; }
cmake --build "$dir/build" --target reachmark -j"${E2E_BUILD_JOBS:-2}" >"$dir/build.log" 2>&1 \
  || { tail -50 "$dir/build.log" >&2; exit 1; }
echo "$dir/build/reachmark"

#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent:
# it asks apt only for what is missing. --test adds what the tests need, --e2e only what the
# end-to-end environment (and the demo) needs, --windows the cross-compiler and the tools that
# build the Windows program (--test includes Wine to run it). Options combine.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache ca-certificates openssl
  libssl-dev libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# The end-to-end environment's servers and tools (the demo needs no more).
e2e=(openvpn chrony iproute2 python3 openssl util-linux bsdutils)
# MinGW-w64 (posix threads) and what fetches and builds Debian's sources of the libraries.
# python3 packs the release zip.
windows=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev perl make python3)
for arg in "$@"; do
  case "$arg" in
    # Real peers and tools for the integration and end-to-end tests, clang for the fuzzers, Wine
    # for the Windows program's tests, a JSON Schema validator for the JSON report's, and a
    # reader of Windows executables (PE) for the version resource and manifest, and VDE's hub and
    # wirefilter for measure-jobs.sh's delayed link (this kernel has no netem).
    --test) packages+=("${e2e[@]}" curl iptables nftables clang-19 libclang-rt-19-dev "${windows[@]}" wine wine64
                    python3-jsonschema python3-pefile vde2) ;;
    --e2e) packages+=("${e2e[@]}") ;;
    --windows) packages+=("${windows[@]}") ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

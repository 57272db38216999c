#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent:
# it asks apt only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
if [[ "${1:-}" == "--test" ]]; then
  # Real peers and tools for the integration and end-to-end tests, and clang for the fuzzers.
  packages+=(openvpn chrony iproute2 iptables python3 openssl util-linux clang-19 libclang-rt-19-dev)
fi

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

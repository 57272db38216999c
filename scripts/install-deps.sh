#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent:
# it asks apt only for what is missing. --test adds what the tests need, --e2e only what the
# end-to-end environment (and the demo) needs, --windows the cross-compiler and the tools that
# build the Windows program (--test includes Wine to run it). Options combine.
set -euo pipefail
# shellcheck source=apt-get-waiting.sh
. "$(dirname "$0")/apt-get-waiting.sh"

packages=(
  build-essential cmake pkg-config ccache ca-certificates openssl
  libssl-dev libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libnl-route-3-dev libc-ares-dev
)
# The end-to-end environment's servers and tools (the demo needs no more).
e2e=(openvpn chrony iproute2 python3 openssl util-linux bsdutils)
# MinGW-w64 (posix threads) and what fetches and builds Debian's sources of the libraries.
# python3 packs the release zip.
windows=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev perl make python3)
for arg in "$@"; do
  case "$arg" in
    # Real peers and tools for the integration and end-to-end tests, clang for the fuzzers, Wine
    # for the Windows program's tests, a JSON Schema validator for the JSON report's, a
    # reader of Windows executables (PE) for the version resource and manifest, Prometheus
    # (its promtool lints the metrics and tests the shipped alert rules; its server scrapes the
    # exporter in the end-to-end tests), Alertmanager (the fleet test's alerts reach a webhook
    # through it), VDE's hub and wirefilter for measure-jobs.sh's delayed link (this kernel has
    # no netem), squid as a site's web proxy (its CONNECT rules and Basic authentication) for the
    # proxy dialer's tests, and Chromium, the real browser that loads the HTML report headless
    # (screenshots, a print to PDF, the rendered page's DOM), with poppler-utils to turn that PDF
    # into pictures and text.
    --test) packages+=("${e2e[@]}" curl iptables nftables clang-19 libclang-rt-19-dev "${windows[@]}" wine wine64
                    python3-jsonschema python3-pefile prometheus prometheus-alertmanager vde2 squid chromium
                    poppler-utils) ;;
    --e2e) packages+=("${e2e[@]}") ;;
    --windows) packages+=("${windows[@]}") ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

updated=0
apt_install() {  # apt-get install arguments...
  if ((!updated)); then apt_get update -qq; updated=1; fi
  apt_get install -y -qq --no-install-recommends "$@" >/dev/null
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) && apt_install "${missing[@]}"

# The libraries the program links and the tests' peers load must be their packages' own: a
# machine whose libssl3 or libcurl4 was edited after it was installed (dpkg --verify sees a
# file whose checksum differs; configuration files aside) would build and test against
# something no Debian user has (one such libssl3 offered no DHE suites at all). Such a package
# is installed again from the archive, with the packages built from the same source, whose
# versions must stay equal (libssl3, libssl-dev and openssl).
runtime=(libssl3 libcurl4 libfmt9 libstdc++6 libc6 libgcc-s1)
changed() {  # package...: those with a changed file that is not a configuration file
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || continue
    dpkg --verify "$p" 2>/dev/null | awk '$1 ~ /^..5/ && $2 != "c" { found = 1 } END { exit !found }' && echo "$p"
  done
}
mapfile -t edited < <(changed "${runtime[@]}")
if ((${#edited[@]})); then
  echo "install-deps.sh: files of ${edited[*]} differ from their packages; installing them again" >&2
  sources=$(for p in "${edited[@]}"; do dpkg-query -W -f='${source:Package}\n' "$p"; done | sort -u)
  again=()
  while read -r pkg src; do
    grep -qx "$src" <<<"$sources" && again+=("$pkg")
  done < <(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} ${source:Package}\n' | awk '$1 == "ii" { print $2, $3 }')
  # A newer version in the archive replaces the files; the same version is installed again.
  apt_install "${again[@]}"
  mapfile -t edited < <(changed "${edited[@]}")
  ((${#edited[@]})) && apt_install --reinstall "${edited[@]}"
  mapfile -t edited < <(changed "${edited[@]}")
  if ((${#edited[@]})); then
    echo "install-deps.sh: ${edited[*]} still differ from their packages" >&2
    exit 1
  fi
fi

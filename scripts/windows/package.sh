#!/usr/bin/env bash
# Packs the release of the Windows program built in BUILD_DIR (scripts/build-windows.sh --release
# builds it and runs this):
#
#   scripts/windows/package.sh BUILD_DIR CACHE_DIR
#
# Writes into BUILD_DIR:
#   reachmark-VERSION-windows-x86_64.zip    reachmark.exe (stripped), README.txt (CRLF line ends),
#                                           licences/*.txt (everything linked into the .exe) and
#                                           SHA256SUMS (of every other file in the zip)
#   reachmark-VERSION-windows-x86_64.debug  the symbols stripped from reachmark.exe
#   SHA256SUMS                              the SHA-256 of those two
# VERSION is the project's (project(VERSION) in CMakeLists.txt, as the build's cache has it). The licence texts come from the
# Debian source packages the libraries were built from (CACHE_DIR/src, see build-deps.sh) and from
# the Debian packages of the header-only libraries and of the MinGW-w64 runtime. Every entry of the
# zip carries the time SOURCE_DATE_EPOCH (default: the last commit's), in a fixed order, with fixed
# permissions: the same build gives the same zip. Prints the zip's path last.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: package.sh BUILD_DIR CACHE_DIR}" && pwd)"
cache="${2:?usage: package.sh BUILD_DIR CACHE_DIR}"
triple=x86_64-w64-mingw32

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
[[ -n "$version" ]] || { echo "package.sh: $build/CMakeCache.txt names no project version" >&2; exit 1; }
name="reachmark-$version-windows-x86_64"
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}"

# The top folder of a library's Debian source, as build-deps.sh extracted it.
source_dir() {
  local dir
  dir="$(cat "$cache/src/$1.current" 2>/dev/null)" || { echo "package.sh: no source of $1 in $cache" >&2; exit 1; }
  cat "$dir/.extracted"
}

stage="$build/package"
rm -rf "$stage" && mkdir -p "$stage/licences"

# The program without its symbols; the symbols beside the zip, for reading a crash's addresses.
"$triple-objcopy" --only-keep-debug "$build/reachmark.exe" "$build/$name.debug"
"$triple-objcopy" --strip-all "$build/reachmark.exe" "$stage/reachmark.exe"

# The versions of the libraries built into the program, for README.txt ("@LIBRARIES@"): those
# built from Debian's sources (build-deps.sh) and the header-only ones of the build machine.
upstream() { sed -E 's/^[0-9]+://; s/-[^-]*$//; s/[+~].*$//' <<<"$1"; }
libraries="$(
  for pair in OpenSSL:openssl libcurl:curl c-ares:c-ares "{fmt}:fmtlib"; do
    pkg="${pair#*:}"
    [[ -f "$cache/src/$pkg.current" ]] || continue
    debian="$(basename "$(cat "$cache/src/$pkg.current")")"; debian="${debian#"$pkg-"}"
    printf '  %-14s %-10s from Debian'"'"'s source package %s %s\n' "${pair%%:*}" "$(upstream "$debian")" "$pkg" "$debian"
  done
  for pair in Asio:libasio-dev nlohmann/json:nlohmann-json3-dev; do
    debian="$(dpkg-query -W -f='${Version}' "${pair#*:}")"
    printf '  %-14s %-10s from Debian'"'"'s package %s %s\n' "${pair%%:*}" "$(upstream "$debian")" "${pair#*:}" "$debian"
  done
  debian="$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
  printf '  %-14s %-10s from Debian'"'"'s package %s %s\n' MinGW-w64 "$(upstream "$debian")" mingw-w64-x86-64-dev "$debian"
)"
# README.txt with CRLF line ends, as Notepad and every Windows editor expect.
python3 - "$root/assets/windows/README.txt" "$stage/README.txt" "$version" "$libraries" <<'PY'
import sys
src, out, version, libraries = sys.argv[1:5]
text = open(src, encoding="utf-8").read().replace("@VERSION@", version).replace("@LIBRARIES@\n", libraries + "\n")
open(out, "w", encoding="utf-8", newline="\r\n").write(text)
PY

licence() {  # file in licences/, source
  [[ -s "$2" ]] || { echo "package.sh: licence text $2 missing" >&2; exit 1; }
  cp "$2" "$stage/licences/$1"
}
licence OpenSSL.txt "$(source_dir openssl)/LICENSE.txt"
licence curl.txt "$(source_dir curl)/COPYING"
licence c-ares.txt "$(source_dir c-ares)/LICENSE.md"
licence fmt.txt "$(source_dir fmtlib)/LICENSE.rst"
licence asio.txt /usr/share/doc/libasio-dev/copyright
licence nlohmann-json.txt /usr/share/doc/nlohmann-json3-dev/copyright
# The C runtime start-up code and winpthreads.
licence mingw-w64.txt /usr/share/doc/mingw-w64-x86-64-dev/copyright
# libstdc++ and libgcc, under the GCC Runtime Library Exception.
licence gcc-runtime.txt /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright

# Listed from outside the folder being listed, so that the list is not among the files it lists.
(cd "$stage" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs sha256sum) >"$build/SHA256SUMS.package"
mv "$build/SHA256SUMS.package" "$stage/SHA256SUMS"

rm -f "$build/$name.zip"
python3 "$here/deterministic-zip.py" "$build/$name.zip" "$stage" "$epoch"
(cd "$build" && sha256sum "$name.zip" "$name.debug") >"$build/SHA256SUMS"
echo "$build/$name.zip"

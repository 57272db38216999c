#!/usr/bin/env bash
# The release zip as a user unpacks it: scripts/windows/package.sh packs the reachmark.exe of a
# Windows build, and the unpacked folder holds what README.txt says, with sums that
# `sha256sum -c SHA256SUMS` accepts (every file but SHA256SUMS, none missing, none extra).
#
#   package_test.sh BUILD_DIR CACHE_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${1:?usage: package_test.sh BUILD_DIR CACHE_DIR}"
cache="${2:?usage: package_test.sh BUILD_DIR CACHE_DIR}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# A build folder of its own, so that the test leaves the real one as it was.
mkdir "$work/build"
ln -s "$build/CMakeCache.txt" "$work/build/CMakeCache.txt"
ln -s "$build/reachmark.exe" "$work/build/reachmark.exe"
zip="$("$root/scripts/windows/package.sh" "$work/build" "$cache" | tail -n 1)"
[[ -f "$zip" ]] || fail "package.sh made no zip"

mkdir "$work/unpacked"
unzip -q "$zip" -d "$work/unpacked"
cd "$work/unpacked"
sha256sum --quiet --strict -c SHA256SUMS || fail "sha256sum -c SHA256SUMS"
listed="$(sed 's/^[0-9a-f]\{64\}  //' SHA256SUMS)"
present="$(find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort)"
[[ "$listed" == "$present" ]] || fail "SHA256SUMS lists
$listed
but the zip holds
$present"
for f in reachmark.exe README.txt licences/OpenSSL.txt licences/curl.txt licences/c-ares.txt licences/fmt.txt; do
  grep -qxF "$f" <<<"$listed" || fail "$f is not in the zip"
done

# README.txt: Windows line ends everywhere, no placeholder left, the libraries' versions.
[[ -z "$(grep -v $'\r$' README.txt || true)" ]] || fail "README.txt has a line without CRLF"
! grep -q '@[A-Z]*@' README.txt || fail "README.txt keeps a placeholder: $(grep '@[A-Z]*@' README.txt)"
for lib in OpenSSL libcurl c-ares '{fmt}' Asio nlohmann/json; do
  grep -qE "^  $lib +[0-9]+\.[0-9]+" README.txt || fail "README.txt names no version of $lib"
done

# The sums beside the zip check too.
(cd "$(dirname "$zip")" && sha256sum --quiet --strict -c SHA256SUMS) || fail "the SHA256SUMS beside the zip"
echo "package: $(wc -l <<<"$listed") files, sums check"

#!/usr/bin/env bash
# Builds the libraries reachmark needs for Windows (OpenSSL, curl, c-ares,
# {fmt}, GoogleTest) from Debian's source packages with MinGW-w64, static, into one
# sysroot, and copies the header-only ones (Asio, nlohmann-json) beside them.
#   scripts/windows/build-deps.sh CACHE_DIR
# Prints the sysroot's path. Each library is built once: a stamp records the
# source version and this recipe, so a second run returns in a moment and a
# changed recipe rebuilds only what it changed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cache="${1:?usage: build-deps.sh CACHE_DIR}"
sysroot="$cache/sysroot"
jobs="${REACHMARK_WINDOWS_JOBS:-$(nproc)}"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
# What every library's build depends on besides its own recipe: the compiler and the toolchain
# file. Each build function names its recipe (r1, r2, ...); bump it when its steps change.
compiler="$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null || echo unknown)"
recipe="$compiler $(sha256sum "$toolchain" | cut -c1-12)"
triple=x86_64-w64-mingw32
# shellcheck source=../apt-get-waiting.sh
. "$root/scripts/apt-get-waiting.sh"
mkdir -p "$cache/src" "$cache/work" "$sysroot"
cache="$(cd "$cache" && pwd)"
sysroot="$cache/sysroot"
# No path of this machine in what is built: every source, build and install folder lies below the
# cache, which compilers see as "windows-deps" (file names in assertions and source locations,
# debug information), so that another home or cache folder builds the same bytes.
prefix_map="-ffile-prefix-map=$cache=windows-deps"

# One build at a time per cache.
exec 9>"$cache/.lock"
flock 9

log() { echo "windows deps: $*" >&2; }

# Debian's sources need a deb-src entry; add one beside the system's own
# entries, pointing at the same mirrors, when there is none.
ensure_deb_src() {
  if [[ -n "$(apt-cache showsrc openssl 2>/dev/null | grep -m1 '^Version:' || true)" ]]; then return; fi
  local list=/etc/apt/sources.list.d/reachmark-deb-src.sources SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -n '/^Types:/!p; /^Types:/s/.*/Types: deb-src/p' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' | $SUDO tee "${list%.sources}.list" >/dev/null
  fi
  log "added a deb-src entry; updating the package lists"
  apt_get update -qq
}

# Extracts the newest source version of $1 that the mirrors still serve (a
# mirror may lack the newest .dsc); prints the source directory. Once a source
# is here it is used again without asking the mirrors (remove the cache to
# move to newer sources).
fetch_source() {
  local pkg="$1" v dir
  if [[ -f "$cache/src/$pkg.current" ]]; then
    dir="$(cat "$cache/src/$pkg.current")"
    if [[ -f "$dir/.extracted" ]]; then echo "$dir"; return; fi
  fi
  ensure_deb_src
  for v in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -urV); do
    dir="$cache/src/$pkg-$v"
    if [[ -f "$dir/.extracted" ]]; then echo "$dir"; return; fi
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt_get source -qq "$pkg=$v" >/dev/null 2>&1); then
      local top
      top="$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1)"
      [[ -n "$top" ]] || continue
      echo "$top" >"$dir/.extracted"
      echo "$dir" >"$cache/src/$pkg.current"
      echo "$dir"
      return
    fi
    log "source $pkg=$v not available, trying an older one"
  done
  log "no source version of $pkg could be fetched"
  return 1
}

# source_date SOURCE_DIR: the time of the source package's last changelog entry, for the dates a
# library keeps of its build (OpenSSL's "built on"), as Debian builds it.
source_date() { dpkg-parsechangelog -l "$1/debian/changelog" -STimestamp; }

# built NAME VERSION: true when NAME was built from VERSION (source version and recipe) with
# this compiler and toolchain file.
stamp() { echo "$sysroot/.built-$1"; }
built() { [[ "$(cat "$(stamp "$1")" 2>/dev/null)" == "$2 $recipe" ]]; }
mark() { echo "$2 $recipe" >"$(stamp "$1")"; }

# quietly LOG COMMAND...: runs COMMAND with its output in LOG; on failure shows the log's end.
quietly() {
  local log="$1"; shift
  "$@" >>"$log" 2>&1 || { tail -n 60 "$log" >&2; log "failed: $*; the whole log is $log"; return 1; }
}

cmake_cross() {  # source dir, build dir, cmake args...
  local src="$1" bld="$2"; shift 2
  rm -rf "$bld" && mkdir -p "$bld"
  quietly "$bld.log" cmake -S "$src" -B "$bld" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DREACHMARK_WINDOWS_SYSROOT="$sysroot" -DCMAKE_INSTALL_PREFIX="$sysroot" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS="$prefix_map" -DCMAKE_CXX_FLAGS="$prefix_map" "$@"
  quietly "$bld.log" cmake --build "$bld" -j"$jobs"
  quietly "$bld.log" cmake --install "$bld"
}

build_openssl() {
  local dir src
  dir="$(fetch_source openssl)"; src="$(cat "$dir/.extracted")"
  local version="$(basename "$dir") r3"
  built openssl "$version" && return
  log "building OpenSSL ($(basename "$dir"), about 10 minutes)"
  local bld="$cache/work/openssl"
  rm -rf "$bld" "$bld.log" && mkdir -p "$bld"
  # Static libraries only, and none of the algorithms that neither TLS as
  # reachmark speaks it nor curl needs. The folders OpenSSL compiles in (its
  # configuration, engines and provider modules) are OpenSSL's own Windows
  # defaults below Program Files, which only an administrator can write, rather
  # than this cache's path, which means nothing on Windows, could be made by any
  # user there, and would differ from one build machine to the next.
  local windirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3" MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  # OpenSSL keeps its compiler command line and build date in the library (OpenSSL_version):
  # crypto/buildinf.h is made first, from the configured command line and the source's date,
  # and the folders are mapped only on the command line that compiles.
  (cd "$bld" && export CC=$triple-gcc-posix AR=$triple-gcc-ar-posix RANLIB=$triple-gcc-ranlib-posix \
    RC=$triple-windres SOURCE_DATE_EPOCH="$(source_date "$src")" &&
   quietly "$bld.log" perl "$src/Configure" mingw64 --prefix="$sysroot" --libdir=lib --openssldir="$sysroot/ssl" \
      no-shared no-tests no-legacy no-engine no-comp no-ui-console no-dtls no-ssl3 \
      no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-bf no-cast no-camellia no-seed no-aria \
      no-sm2 no-sm3 no-sm4 no-whirlpool no-srp no-gost &&
   quietly "$bld.log" make crypto/buildinf.h &&
   quietly "$bld.log" make -j"$jobs" build_libs "${windirs[@]}" CC="$CC $prefix_map" &&
   quietly "$bld.log" make install_dev "${windirs[@]}" CC="$CC $prefix_map")
  mark openssl "$version"
}

build_curl() {
  local dir src
  dir="$(fetch_source curl)"; src="$(cat "$dir/.extracted")"
  local version="$(basename "$dir") r3 openssl $(cat "$(stamp openssl)")"
  built curl "$version" && return
  log "building curl ($(basename "$dir"), about 5 minutes)"
  # HTTP and HTTPS over OpenSSL, nothing else; the program asks for the
  # Windows root store itself (CURLSSLOPT_NATIVE_CA). The threaded resolver
  # reports back by polling rather than through a socket pair, which Windows
  # emulates with a loopback TCP connection for every lookup.
  rm -f "$cache/work/curl.log"
  cmake_cross "$src" "$cache/work/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_NTLM=ON -DCURL_USE_OPENSSL=ON \
    -DOPENSSL_ROOT_DIR="$sysroot" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_WINDOWS_SSPI=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_SOCKETPAIR=ON
  mark curl "$version"
}

build_cmake_package() {  # Debian source package, recipe, cmake args...
  local pkg="$1" version dir src; shift
  dir="$(fetch_source "$pkg")"; src="$(cat "$dir/.extracted")"
  version="$(basename "$dir") $1"; shift
  built "$pkg" "$version" && return
  log "building $pkg ($(basename "$dir"))"
  rm -f "$cache/work/$pkg.log"
  cmake_cross "$src" "$cache/work/$pkg" "$@"
  mark "$pkg" "$version"
}

# Header-only libraries: the build machine's own copies work as they are.
# They are copied, never included from /usr/include, whose glibc headers
# would shadow MinGW's.
copy_headers() {
  local version
  version="$(dpkg-query -W -f='${Version}' libasio-dev nlohmann-json3-dev | tr -d '\n')"
  built headers "$version" && return
  mkdir -p "$sysroot/include" "$sysroot/share/cmake"
  cp -a /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$sysroot/include/"
  # The package's CMake files find their headers relative to themselves.
  cp -a /usr/share/cmake/nlohmann_json "$sysroot/share/cmake/"
  mark headers "$version"
}

copy_headers
build_openssl
build_curl
# c-ares, static, the library alone (no tools, no tests); it reads the name servers from the
# system (the IP Helper API) and the hosts file from the registry's DataBasePath. One of Debian's
# security patches uses glibc's INADDRSZ, which MinGW-w64's headers lack: it is c-ares' own
# NS_INADDRSZ (4).
build_cmake_package c-ares r1 -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
  -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON -DCMAKE_C_FLAGS="$prefix_map -DINADDRSZ=NS_INADDRSZ"
build_cmake_package fmtlib r2 -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
build_cmake_package googletest r2 -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
echo "$sysroot"

#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test:
#   1. unit tests (plain build), then integration and end-to-end tests, each test program in
#      network and mount namespaces of its own (loopback only; needs root, as on CI), side by side;
#   2. unit and integration tests again under AddressSanitizer +
#      UndefinedBehaviorSanitizer;
#   3. the unit tests of the threaded code under ThreadSanitizer;
#   4. the fuzz targets (clang, libFuzzer) for a bounded number of runs each,
#      from their seed corpora in fuzz/corpus (scripts/fuzz-long.sh runs longer).
# --quick runs step 1 only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

"$root/scripts/install-deps.sh" --test

# The Windows libraries take a quarter of an hour to build the first time on a fresh machine:
# they build in the background, at the lowest priority, while the Linux stages run (later runs
# find them in the cache at once). The Windows stage waits for them.
win_deps_pid=""
fuzz_work=""
if ((!quick)); then
  win_deps_log="$(mktemp)"
  setsid nice -n 19 "$root/scripts/windows/build-deps.sh" \
    "${REACHMARK_WINDOWS_CACHE:-${HOME:-/root}/.cache/reachmark/windows}" >"$win_deps_log" 2>&1 &
  win_deps_pid=$!
  # A stage that fails stops that build too.
  cleanup() {
    kill -- "-$win_deps_pid" 2>/dev/null || true
    rm -rf "$win_deps_log" ${fuzz_work:+"$fuzz_work"}
  }
  trap cleanup EXIT
fi

build() {  # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -DREACHMARK_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# CTest starts each integration and end-to-end test program through scripts/private-netns.sh
# (namespaces of its own, loopback up), so those tests run side by side; it needs root.
netns="$root/scripts/private-netns.sh"

echo "== build and unit tests"
build "$root/build/test" -DREACHMARK_BENCH=ON
(cd "$root/build/test" && ctest -L unit --output-on-failure -j"$jobs")

if [[ -n "$(cd "$root/build/test" && ctest -N -L 'integration|e2e' | grep -E '^ *Test +#' || true)" ]]; then
  echo "== integration and end-to-end tests (a private network namespace each)"
  (cd "$root/build/test" && ctest -L 'integration|e2e' --output-on-failure -j"$((jobs * 2))")
fi
((quick)) && exit 0

echo "== unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The integration tests (real handshakes and teardown against real servers, and
# the program itself) run here too, each in namespaces of its own. The
# end-to-end tests run a program built apart and are left out of this build.
cmake -S "$root" -B "$root/build/asan" -DREACHMARK_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DREACHMARK_SANITIZE=address,undefined -DREACHMARK_PEER_TESTS=ON >/dev/null
asan_targets=(reachmark)
for dir in "$root"/tests/unit/*/ "$root"/tests/integration/*/; do
  tier="$(basename "$(dirname "$dir")")"
  [[ -n "$(find "$dir" -name '*.cpp' -print -quit)" ]] && asan_targets+=("${tier}_$(basename "$dir")")
done
cmake --build "$root/build/asan" -j"$jobs" --target "${asan_targets[@]}"
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 ctest -L unit --output-on-failure -j"$jobs")
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 ctest -L integration --output-on-failure -j"$((jobs * 2))")

echo "== unit tests of the threaded code under ThreadSanitizer"
cmake -S "$root" -B "$root/build/tsan" -DREACHMARK_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DREACHMARK_SANITIZE=thread \
  -DREACHMARK_PEER_TESTS=OFF >/dev/null
tsan_areas=(engine_workers engine_networkio engine_muxer engine_control engine_reliable engine_tunnel session tls datachannel
  logging platform shared checker_run)
tsan_targets=()
for a in "${tsan_areas[@]}"; do [[ -d "$root/tests/unit/$a" ]] && tsan_targets+=("unit_$a"); done
cmake --build "$root/build/tsan" -j"$jobs" --target "${tsan_targets[@]}"
for t in "${tsan_targets[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "$root/build/tsan/$t" --gtest_brief=1
done

if compgen -G "$root/fuzz/*.cpp" >/dev/null; then
  echo "== fuzz targets"
  fuzz_dir="$("$root/scripts/fuzz-build.sh")"
  fuzz_work="$(mktemp -d)"
  mkdir -p "$fuzz_dir/artifacts"
  # One target: a bounded number of runs from its seed corpus (read only); new
  # inputs go to a scratch folder, a crashing input to build/fuzz/artifacts.
  # The engine's own standard-error lines are dropped; libFuzzer's report and
  # any crash report are kept.
  fuzz_one() {
    local t="$1"
    mkdir -p "$fuzz_work/$t"
    if "$fuzz_dir/fuzz_$t" -runs=200000 -max_len=2048 -close_fd_mask=2 -artifact_prefix="$fuzz_dir/artifacts/$t-" \
      "$fuzz_work/$t" "$root/fuzz/corpus/$t" >"$fuzz_work/$t.log" 2>&1; then
      echo "fuzz_$t: 200000 runs, no crash"
    else
      tail -n 60 "$fuzz_work/$t.log"
      echo "fuzz_$t: FAILED"
      return 1
    fi
  }
  export -f fuzz_one
  export fuzz_dir fuzz_work root
  # One target per core at a time.
  for src in "$root"/fuzz/*.cpp; do basename "$src" .cpp; done |
    xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
fi
echo "== Windows program (MinGW-w64 cross-build) under Wine: unit and end-to-end tests"
if ! wait "$win_deps_pid"; then
  tail -n 60 "$win_deps_log"
  echo "the Windows libraries did not build" >&2
  exit 1
fi
# One Windows build with the end-to-end environment's root and names built in, and the unit
# tests beside the program (its libraries are built once into a cache outside the clone).
exe="$(REACHMARK_WINDOWS_TARGET=all "$root/scripts/e2e/build-reachmark.sh" "$root/build/test/e2e" --windows \
  -DREACHMARK_TESTS=ON | tail -n 1)"
export WINEPREFIX="$root/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine does a program's socket work in its wineserver; a server already running outside the
# namespace would be shared and carry the traffic out of it. private-netns.sh gives every
# namespace a private socket folder for Wine, so each starts a server of its own, stopped when the
# run ends; the end-to-end test programs run through it as above.
"$netns" bash -c 'wineboot -i >/dev/null 2>&1; cd "$1" && ctest -L unit --output-on-failure -j"$2"' _ \
  "$(dirname "$exe")" "$jobs"
(cd "$root/build/test" && REACHMARK_E2E_PROGRAM="$exe" \
  ctest -L e2e -R '(^|/)(ReportTest|UdpRefusalTest|WindowsProgram|Interrupt|FarExpiry)\.|/Lab\.Finds/(healthy|udp_blocked|tls_interception|tcp_reject|udp_reject|reject_all|tls_reset|regions_500)( |$)' \
  --output-on-failure -j"$jobs")

echo "all test stages passed"

#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test once:
#   1. the end-to-end tests (plain build), each test program in network and mount namespaces of
#      its own (loopback only; needs root, as on CI), side by side;
#   2. the unit and integration tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the unit tests of the threaded code under ThreadSanitizer;
#   4. the fuzz targets (clang, libFuzzer) for a bounded number of runs each,
#      from their seed corpora in fuzz/corpus (scripts/fuzz-long.sh runs longer);
#   5. the Windows program's unit tests and end-to-end report tests under Wine.
# --quick runs the unit, integration and end-to-end tests of the plain build only.
# At the end (also when a stage failed) a table gives each stage's time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

# Each stage's time, printed as a table when the script ends, whether all passed or a stage
# failed (the table then ends with that stage, marked).
stage_names=()
stage_seconds=()
stage_name=""
stage_start=""
stage() {  # name of the stage that begins now (none: the last one ended)
  local now="$EPOCHREALTIME"
  if [[ -n "$stage_name" ]]; then
    stage_names+=("$stage_name")
    stage_seconds+=("$(awk -v a="$stage_start" -v b="$now" 'BEGIN { printf "%.1f", b - a }')")
  fi
  stage_name="${1:-}"
  stage_start="$now"
}
stage_table() {
  local status="$1" failed="" total=0 i
  if [[ -n "$stage_name" ]]; then
    failed="$stage_name"
    stage
  fi
  echo "== stage times (seconds)"
  for i in "${!stage_names[@]}"; do
    printf '%-34s %8s%s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" \
      "$([[ "${stage_names[$i]}" == "$failed" && "$status" != 0 ]] && echo '  FAILED')"
    total="$(awk -v a="$total" -v b="${stage_seconds[$i]}" 'BEGIN { printf "%.1f", a + b }')"
  done
  printf '%-34s %8s\n' total "$total"
}
win_deps_pid=""
win_deps_log=""
fuzz_work=""
on_exit() {
  local status=$?
  # A stage that fails stops the background build of the Windows libraries too.
  [[ -n "$win_deps_pid" ]] && { kill -- "-$win_deps_pid" 2>/dev/null || true; }
  rm -rf ${win_deps_log:+"$win_deps_log"} ${fuzz_work:+"$fuzz_work"}
  stage_table "$status"
}
trap on_exit EXIT

stage "install dependencies"
"$root/scripts/install-deps.sh" --test

# The Windows libraries take a quarter of an hour to build the first time on a fresh machine:
# they build in the background, at the lowest priority, while the Linux stages run (later runs
# find them in the cache at once). The Windows stage waits for them.
if ((!quick)); then
  win_deps_log="$(mktemp)"
  setsid nice -n 19 "$root/scripts/windows/build-deps.sh" \
    "${REACHMARK_WINDOWS_CACHE:-${HOME:-/root}/.cache/reachmark/windows}" >"$win_deps_log" 2>&1 &
  win_deps_pid=$!
fi

# The test programs of the given tiers: <tier>_<area> for every tests/<tier>/<area>/ with sources.
test_targets() {  # tier...
  local tier dir
  for tier in "$@"; do
    for dir in "$root/tests/$tier"/*/; do
      [[ -n "$(find "$dir" -name '*.cpp' -print -quit)" ]] && echo "${tier}_$(basename "$dir")"
    done
  done
}

# CTest starts each integration and end-to-end test program through scripts/private-netns.sh
# (namespaces of its own, loopback up), so those tests run side by side; it needs root.
netns="$root/scripts/private-netns.sh"

# The plain build. With --quick it runs the unit, integration and end-to-end tests. A full run
# runs each test once: the unit and integration tests under the sanitizers below, and here what
# only this build can run, the end-to-end tests (of the program built for their environment);
# so it builds the program, the end-to-end test programs and the benchmarks (which must build).
stage "build"
cmake -S "$root" -B "$root/build/test" -DREACHMARK_TESTS=ON -DREACHMARK_BENCH=ON >/dev/null
if ((quick)); then
  echo "== build, unit tests"
  cmake --build "$root/build/test" -j"$jobs"
  stage "unit tests"
  (cd "$root/build/test" && ctest -L unit --output-on-failure -j"$jobs")
  plain_labels='integration|e2e' plain_stage="integration and end-to-end tests"
else
  echo "== build"
  bench_targets=()
  for src in "$root"/bench/*.cpp; do bench_targets+=("bench_$(basename "$src" .cpp)"); done
  # shellcheck disable=SC2046 # one target a word
  cmake --build "$root/build/test" -j"$jobs" --target reachmark $(test_targets e2e) "${bench_targets[@]}"
  plain_labels='e2e' plain_stage="end-to-end tests"
fi

if [[ -n "$(cd "$root/build/test" && ctest -N -L "$plain_labels" | grep -E '^ *Test +#' || true)" ]]; then
  echo "== $plain_stage (a private network namespace each)"
  stage "$plain_stage"
  (cd "$root/build/test" && ctest -L "$plain_labels" --output-on-failure -j"$((jobs * 2))")
fi
if ((quick)); then stage; exit 0; fi

echo "== unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer"
stage "ASan+UBSan build"
# The unit tests, and the integration tests (real handshakes and teardown against
# real servers, and the program itself, each in namespaces of its own), run
# here, and in no other Linux stage. The end-to-end tests run a program built
# apart and are left out of this build.
cmake -S "$root" -B "$root/build/asan" -DREACHMARK_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DREACHMARK_SANITIZE=address,undefined -DREACHMARK_PEER_TESTS=ON >/dev/null
# prometheus_samples writes the hand-built runs' metrics that a unit test lints with promtool.
mapfile -t asan_targets < <(echo reachmark; echo prometheus_samples; test_targets unit integration)
cmake --build "$root/build/asan" -j"$jobs" --target "${asan_targets[@]}"
stage "ASan+UBSan unit tests"
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 ctest -L unit --output-on-failure -j"$jobs")
stage "ASan+UBSan integration tests"
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 ctest -L integration --output-on-failure -j"$((jobs * 2))")

echo "== unit tests of the threaded code under ThreadSanitizer"
stage "TSan build"
cmake -S "$root" -B "$root/build/tsan" -DREACHMARK_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DREACHMARK_SANITIZE=thread \
  -DREACHMARK_PEER_TESTS=OFF >/dev/null
tsan_areas=(workers networkio packetmuxer controlchannel reliabletransport tunnel session tlssession datachannel
  logging platform shared checker_run)
tsan_targets=()
for a in "${tsan_areas[@]}"; do [[ -d "$root/tests/unit/$a" ]] && tsan_targets+=("unit_$a"); done
cmake --build "$root/build/tsan" -j"$jobs" --target "${tsan_targets[@]}"
stage "TSan unit tests"
for t in "${tsan_targets[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "$root/build/tsan/$t" --gtest_brief=1
done

if compgen -G "$root/fuzz/*.cpp" >/dev/null; then
  echo "== fuzz targets"
  stage "fuzz build"
  fuzz_dir="$("$root/scripts/fuzz-build.sh")"
  fuzz_work="$(mktemp -d)"
  mkdir -p "$fuzz_dir/artifacts"
  # A smoke run: each target builds, and its checks hold on its seed corpus and
  # on some thousands of inputs made from it; long fuzzing is fuzz-long.sh's.
  fuzz_runs=20000
  # One target: a bounded number of runs from its seed corpus (read only); new
  # inputs go to a scratch folder, a crashing input to build/fuzz/artifacts.
  # The engine's own standard-error lines are dropped; libFuzzer's report and
  # any crash report are kept.
  fuzz_one() {
    local t="$1"
    mkdir -p "$fuzz_work/$t"
    if "$fuzz_dir/fuzz_$t" -runs="$fuzz_runs" -max_len=2048 -close_fd_mask=2 -artifact_prefix="$fuzz_dir/artifacts/$t-" \
      "$fuzz_work/$t" "$root/fuzz/corpus/$t" >"$fuzz_work/$t.log" 2>&1; then
      echo "fuzz_$t: $fuzz_runs runs, no crash"
    else
      tail -n 60 "$fuzz_work/$t.log"
      echo "fuzz_$t: FAILED"
      return 1
    fi
  }
  export -f fuzz_one
  export fuzz_dir fuzz_work fuzz_runs root
  stage "fuzz runs"
  # One target per core at a time.
  for src in "$root"/fuzz/*.cpp; do basename "$src" .cpp; done |
    xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
fi
echo "== Windows program (MinGW-w64 cross-build) under Wine: unit and end-to-end tests"
stage "Windows libraries (wait)"
if ! wait "$win_deps_pid"; then
  tail -n 60 "$win_deps_log"
  echo "the Windows libraries did not build" >&2
  exit 1
fi
# One Windows build with the end-to-end environment's root and names built in, and the unit
# tests beside the program (its libraries are built once into a cache outside the clone).
stage "Windows build"
exe="$(REACHMARK_WINDOWS_TARGET=all "$root/scripts/e2e/build-reachmark.sh" "$root/build/test/e2e" --windows \
  -DREACHMARK_TESTS=ON | tail -n 1)"
export WINEPREFIX="$root/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine does a program's socket work in its wineserver; a server already running outside the
# namespace would be shared and carry the traffic out of it. private-netns.sh gives every
# namespace a private socket folder for Wine, so each starts a server of its own, stopped when the
# run ends; the end-to-end test programs run through it as above.
#
# The prefix is new on a clean clone. wineboot returns while the boot it started goes on (a
# second wineboot and services.exe tree ran beside the tests, one of which then hung for 60 s), so
# the stage waits for that server to stop (wineserver -w). On a new prefix Wine still now and then
# fails to start a program or to create a process (a test gone in 0.01 s without a line, a
# CreateProcess that returns 0): about one run of the unit tests in 25 on a new prefix, never on
# a settled one. A failed test is therefore run once more, alone; its first output stays in the
# log, and only a test that fails again fails the stage. The same tests run natively above,
# under both sanitizers, with no second chance.
stage "Windows unit tests"
"$netns" bash -c '
  wineboot -i >/dev/null 2>&1
  wineserver -w
  cd "$1" || exit 1
  ctest -L unit --output-on-failure -j"$2" && exit 0
  echo "== Windows unit tests: the failed ones once more, one at a time (Wine on a new prefix)"
  ctest -L unit --rerun-failed --output-on-failure -j1' _ "$(dirname "$exe")" "$jobs"
stage "Windows end-to-end tests"
(cd "$root/build/test" && REACHMARK_E2E_PROGRAM="$exe" \
  ctest -L e2e -R '(^|/)(ReportTest|UdpRefusalTest|WindowsProgram|Interrupt|FarExpiry|PrometheusTest|ExporterUnderPrometheus)\.|/Lab\.Finds/(healthy|udp_blocked|tls_interception|tcp_reject|udp_reject|reject_all|tls_reset|regions_500)( |$)' \
  --output-on-failure -j"$jobs")

stage
echo "all test stages passed"

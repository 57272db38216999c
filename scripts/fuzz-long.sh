#!/usr/bin/env bash
# Runs the fuzz targets one after another, one process each (one core), for a
# given number of runs or time, whichever ends first, starting from the seed
# corpora in fuzz/corpus (read only). New inputs and any crash go to
# <build>/long/<target>/ (build/fuzz, or $REACHMARK_FUZZ_BUILD). Prints one
# line per target: runs, wall and CPU seconds, executions per second, final
# coverage (edges, features), corpus size and the outcome.
#   scripts/fuzz-long.sh [--runs N] [--time SECONDS] [--max-len BYTES] [target...]
# Defaults: 10000000 runs, 1800 s, inputs up to 4096 bytes, every target.
# Targets are named by their source file (packet, data_channel, ...).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=10000000
seconds=1800
max_len=4096
targets=()
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --time) seconds="$2"; shift 2 ;;
    --max-len) max_len="$2"; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz-long.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for src in "$root"/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
build_targets=()
for t in "${targets[@]}"; do
  [[ -f "$root/fuzz/$t.cpp" ]] || { echo "fuzz-long.sh: no fuzz target $t" >&2; exit 2; }
  build_targets+=("fuzz_$t")
done
build_log="$(mktemp)"
dir="$("$root/scripts/fuzz-build.sh" "${build_targets[@]}" 2>"$build_log")" || { cat "$build_log" >&2; exit 1; }
rm -f "$build_log"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"

failed=0
printf '%-16s %10s %8s %8s %8s %7s %7s %7s  %s\n' target runs wall_s cpu_s exec/s cov ft corpus result
for t in "${targets[@]}"; do
  work="$dir/long/$t"
  mkdir -p "$work/corpus"
  seeds=()
  [[ -d "$root/fuzz/corpus/$t" ]] && seeds=("$root/fuzz/corpus/$t")
  # The target's own standard-error lines (the engine's log) are dropped;
  # libFuzzer's report and any crash report still reach the log.
  TIMEFORMAT='%R %U %S'
  result=ok
  { time "$dir/fuzz_$t" -runs="$runs" -max_total_time="$seconds" -max_len="$max_len" -close_fd_mask=2 \
      -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1 ; } \
      2>"$work/time" || result="FAILED (see $work/log)"
  read -r wall user sys <"$work/time"
  final_stat() { sed -n "s/^stat::$1: *//p" "$work/log" | tail -n1; }
  done_line="$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$work/log" | tail -n1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")"
  corpus="$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$done_line")"
  printf '%-16s %10s %8.0f %8.0f %8s %7s %7s %7s  %s\n' "$t" "$(final_stat number_of_executed_units)" "$wall" \
    "$(awk "BEGIN { print $user + $sys }")" "$(final_stat average_exec_per_sec)" "$cov" "$ft" "$corpus" "$result"
  [[ "$result" == ok ]] || failed=1
done
exit "$failed"

#!/usr/bin/env bash
# Runs the fuzz targets, one process each (one core), J of them at a time (by
# default one after another), each until a given number of runs or a given CPU
# time of the fuzzing process, whichever comes first (on a busy machine the
# wall time is longer), starting from the
# seed corpora in fuzz/corpus (read only). New inputs and any crash go to
# <build>/long/<target>/ (build/fuzz, or $REACHMARK_FUZZ_BUILD). Prints one
# line per target: runs, wall and CPU seconds, executions per CPU second,
# final coverage (edges, features), corpus size and the outcome.
#   scripts/fuzz-long.sh [--runs N] [--time CPU_SECONDS] [--max-len BYTES] [-j J] [target...]
# Defaults: 10000000 runs, 1800 CPU seconds, inputs up to 4096 bytes, one at a
# time, every target. Targets are named by their source file (packet, data_channel, ...).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=10000000
seconds=1800
max_len=4096
parallel=1
targets=()
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --time) seconds="$2"; shift 2 ;;
    --max-len) max_len="$2"; shift 2 ;;
    -j) parallel="$2"; shift 2 ;;
    -j*) parallel="${1#-j}"; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

# CPU seconds of the waited-for children in the output of `times` (which must
# run in this shell, not in a subshell, to see them).
children_cpu() {
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"
}
tick="$(getconf CLK_TCK)"

# One target; prints its line and fails if it found a crash. It runs in a
# subshell of its own, so that `times` there counts its fuzzer alone.
fuzz_target() {
  local t="$1"
  work="$dir/long/$t"
  mkdir -p "$work/corpus"
  seeds=()
  [[ -d "$root/fuzz/corpus/$t" ]] && seeds=("$root/fuzz/corpus/$t")
  times >"$work/times.before"
  wall_before=$SECONDS
  # The target's own standard-error lines (the engine's log) are dropped;
  # libFuzzer's report and any crash report still reach the log.
  "$dir/fuzz_$t" -runs="$runs" -max_len="$max_len" -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1 &
  pid=$!
  # Stop it once its CPU time is up: SIGTERM, on which libFuzzer prints its final
  # statistics and exits with 72 (SIGINT is ignored by a background job of a script).
  stopped=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 2
    used="$(awk -v tick="$tick" '{ print int(($14 + $15) / tick) }' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    if ((used >= seconds)); then
      kill -TERM "$pid" 2>/dev/null || true
      stopped=1
      break
    fi
  done
  status=0
  wait "$pid" || status=$?
  failed=0
  if ((status == 0)); then
    result="ok (runs)"
  elif ((stopped && status == 72)); then
    result="ok (cpu time)"
  else
    result="FAILED, exit $status (see $work/log)"
    failed=1
  fi
  wall=$((SECONDS - wall_before))
  times >"$work/times.after"
  cpu="$(awk -v a="$(children_cpu "$work/times.after")" -v b="$(children_cpu "$work/times.before")" \
    'BEGIN { printf "%.0f", a - b }')"
  final_stat() { sed -n "s/^stat::$1: *//p" "$work/log" | tail -n1; }
  executed="$(final_stat number_of_executed_units)"
  progress="$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$work/log" | tail -n1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$progress")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$progress")"
  corpus="$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$progress")"
  rate="$(awk -v n="${executed:-0}" -v c="$cpu" 'BEGIN { printf "%.0f", (c > 0 ? n / c : 0) }')"
  printf '%-16s %10s %8s %8s %8s %7s %7s %7s  %s\n' "$t" "${executed:-?}" "$wall" "$cpu" "$rate" "$cov" "$ft" \
    "$corpus" "$result"
  return "$failed"
}

# At most $parallel targets at a time; each line is printed as its target ends,
# and the lines again in the targets' order at the end.
printf '%-16s %10s %8s %8s %8s %7s %7s %7s  %s\n' target runs wall_s cpu_s exec/s cov ft corpus result
pids=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  mkdir -p "$dir/long/$t"
  (fuzz_target "$t" | tee "$dir/long/$t/line") &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if ((parallel > 1)); then
  echo "--"
  for t in "${targets[@]}"; do cat "$dir/long/$t/line"; done
fi
exit "$failed"

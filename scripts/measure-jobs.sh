#!/usr/bin/env bash
# Measures what --jobs buys, with a release build and the production OpenVPN probe deadline, in
# the end-to-end environment on loopback (private network and mount namespaces: needs root):
#
#   - 20 regions whose endpoints answer (40 real OpenVPN servers): the wall time of the run one
#     check after another and with -j JOBS (medians of three runs, after one untimed run), their
#     ratio, the CPU time and peak memory of each, and whether both wrote the same report;
#   - 5 regions whose endpoints are silent (every packet to them dropped): the wall time of the
#     run with -j JOBS against the probe deadline.
#
#   scripts/measure-jobs.sh [JOBS]     (default 16)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
e2e="$root/scripts/e2e"
jobs="${1:-16}"
# shellcheck source=e2e/constants.sh
. "$e2e/constants.sh"

if [[ $(id -u) -ne 0 ]] || ! unshare --net --mount true 2>/dev/null; then
  echo "measure-jobs.sh: needs root, to make a private network namespace" >&2
  exit 1
fi
command -v iptables >/dev/null || { echo "measure-jobs.sh: needs iptables (scripts/install-deps.sh --test)" >&2; exit 1; }
deadline=60
echo "building the release program with the ${deadline} s probe deadline in build/measure ..." >&2
bin="$(E2E_PROBE_TIMEOUT_SECONDS=$deadline "$e2e/build-reachmark.sh" "$root/build/measure")"
work="$root/build/measure/env"
rm -rf "$work"

unshare --net --mount --fork --kill-child -- bash -c '
  set -euo pipefail
  e2e="$1" work="$2" pki="$3" bin="$4" domain="$5" jobs="$6" deadline="$7"
  ip link set lo up
  trap "\"$e2e/env-down.sh\" \"$work\" >/dev/null 2>&1" EXIT
  regions=""
  for i in $(seq -w 1 20); do regions+=" r$i"; done
  echo "bringing up 20 regions (40 OpenVPN servers) ..." >&2
  E2E_REGIONS="$regions" "$e2e/env-up.sh" "$work" "$domain" "$pki" >/dev/null

  # Runs the program $runs times with its output in $1 (the last run'"'"'s); prints the median wall
  # seconds, the median CPU seconds (user and system), the peak resident MB and the last status.
  measure() {
    local out="$1"; shift
    python3 - "$runs" "$out" "$@" <<"PY"
import resource, statistics, subprocess, sys, time
walls, cpus = [], []
for _ in range(int(sys.argv[1])):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(sys.argv[2], "wb") as out:
        status = subprocess.run(sys.argv[3:], stdout=out, stderr=subprocess.DEVNULL).returncode
    walls.append(time.monotonic() - start)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpus.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{statistics.median(walls):.2f} {statistics.median(cpus):.2f} {peak:.1f} {status}")
PY
  }

  # One run first, so that every server has done a handshake before the timed runs.
  "$bin" -d "$domain" >/dev/null 2>&1 || true
  runs=3
  read -r seq_wall seq_cpu seq_mb seq_status < <(measure "$work/seq.txt" "$bin" -d "$domain")
  read -r par_wall par_cpu par_mb par_status < <(measure "$work/par.txt" "$bin" -j "$jobs" -d "$domain")
  same=no; cmp -s "$work/seq.txt" "$work/par.txt" && same=yes
  ok=$(grep -c "^\[OK\] vpn-" "$work/par.txt" || true)

  # Five regions on addresses that swallow every packet.
  body=""
  for i in 1 2 3 4 5; do
    echo "127.0.4.$i silent-$i.$domain" >>"$work/hosts"
    body+="${body:+,}{\"name\":\"silent$i\",\"primary\":{\"host\":\"silent-$i.$domain\",\"port\":1194},\"fallback\":{\"host\":\"silent-$i.$domain\",\"port\":443}}"
  done
  echo "{\"regions\":[$body]}" >"$work/cloud/regions.body"
  iptables -A INPUT -d 127.0.4.0/24 -j DROP
  runs=1
  read -r silent_wall silent_cpu silent_mb silent_status < <(measure "$work/silent.txt" "$bin" -j "$jobs" -d "$domain")
  silent_ko=$(grep -c "^\[KO\] silent-" "$work/silent.txt" || true)

  printf "%-40s %9s %9s %10s %7s\n" "run" "wall (s)" "CPU (s)" "peak (MB)" "status"
  printf "%-40s %9s %9s %10s %7s\n" "20 answering regions, one at a time" "$seq_wall" "$seq_cpu" "$seq_mb" "$seq_status"
  printf "%-40s %9s %9s %10s %7s\n" "20 answering regions, -j $jobs" "$par_wall" "$par_cpu" "$par_mb" "$par_status"
  printf "%-40s %9s %9s %10s %7s\n" "5 silent regions, -j $jobs" "$silent_wall" "$silent_cpu" "$silent_mb" "$silent_status"
  echo
  awk -v s="$seq_wall" -v p="$par_wall" -v j="$jobs" \
    "BEGIN { printf \"-j %s takes %.3f of the sequential time (%.2f times as fast)\\n\", j, p / s, s / p }"
  echo "same report both ways: $same; VPN tests passed with -j $jobs: $ok of 40"
  echo "silent regions: $silent_ko of 10 VPN tests failed, in $silent_wall s against the ${deadline} s probe deadline"
' _ "$e2e" "$work" "$root/build/measure/pki" "$bin" "$E2E_DOMAIN" "$jobs" "$deadline"

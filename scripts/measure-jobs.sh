#!/usr/bin/env bash
# Measures what --jobs buys, with a release build and the production OpenVPN probe deadline, in
# the end-to-end environment (private network and mount namespaces: needs root):
#
#   - 20 regions whose endpoints answer (40 real OpenVPN servers): the wall time of the run one
#     check after another and with -j JOBS (medians of three runs, after one untimed run), their
#     ratio, the CPU time and peak memory of each, and whether both wrote the same report;
#   - 5 regions whose endpoints are silent (every packet to them dropped): the wall time of the
#     run with -j JOBS against the probe deadline;
#   - the critical path of one more -j JOBS run of the 20 regions, from its JSON document: the
#     chain of checks that decided when the run ended, each with its start, its duration and what
#     it waited for.
#
#   scripts/measure-jobs.sh [--delay MS] [JOBS]     (JOBS: default 16)
#
# Without --delay, reachmark and the servers share one namespace's loopback. With --delay MS,
# reachmark runs in a namespace of its own, whose only way to the servers' namespace is an
# Ethernet link that holds every frame MS milliseconds each way: a tap device on each side, a VDE
# hub behind the servers' one and wirefilter between the hub and reachmark's tap (the kernel has
# no netem). The servers then listen on 10.201.x.y (on their namespace's loopback), the link is
# 10.202.0.0/24, and nothing of it exists outside the two namespaces.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
e2e="$root/scripts/e2e"
delay=0
if [[ "${1:-}" == --delay ]]; then
  delay="${2:?usage: measure-jobs.sh [--delay MS] [JOBS]}"
  shift 2
fi
jobs="${1:-16}"
# shellcheck source=e2e/constants.sh
. "$e2e/constants.sh"

if [[ $(id -u) -ne 0 ]] || ! unshare --net --mount true 2>/dev/null; then
  echo "measure-jobs.sh: needs root, to make a private network namespace" >&2
  exit 1
fi
command -v iptables >/dev/null || { echo "measure-jobs.sh: needs iptables (scripts/install-deps.sh --test)" >&2; exit 1; }
if ((delay)) && ! command -v wirefilter >/dev/null; then
  echo "measure-jobs.sh: --delay needs vde2 (scripts/install-deps.sh --test)" >&2
  exit 1
fi
deadline=60
echo "building the release program with the ${deadline} s probe deadline in build/measure ..." >&2
bin="$(E2E_PROBE_TIMEOUT_SECONDS=$deadline "$e2e/build-reachmark.sh" "$root/build/measure")"
work="$root/build/measure/env"
rm -rf "$work"
mkdir -p "$work"
cat >"$work/critical_path.py" <<'PY'
# The critical path of a run: from the check that ended last, back through what each one waited
# for (a free job, or for a VPN test possibly the regions request that listed it) to the start.
import json, sys
doc = json.load(open(sys.argv[1]))
checks = [{"name": "regions request", "start": doc.get("regions_started_ms", 0), "dur": doc.get("regions_elapsed_ms", 0)},
          {"name": "public ip", "start": doc["public_ip"]["started_ms"], "dur": doc["public_ip"]["elapsed_ms"]},
          {"name": "date", "start": doc["clock"]["started_ms"], "dur": doc["clock"]["elapsed_ms"]}]
for region in doc["regions"]:
    for t in region["tests"]:
        checks.append({"name": f"{region['header'].rstrip(':')} {t['host']} {t['port']}/{t['proto'].upper()}",
                       "start": t["started_ms"], "dur": t["elapsed_ms"], "vpn": region["subname"] == "vpn"})
for c in checks:
    c["end"] = c["start"] + c["dur"]
slack = 2  # ms: a start rounded down, and the executor handing the job on
path, c = [], max(checks, key=lambda c: c["end"])
while True:
    before = [p for p in checks if p is not c and p["end"] <= c["start"] + slack and p["start"] < c["start"]]
    regions = checks[0]
    if c["start"] <= slack or not before:
        c["waited"] = "the start of the run"
        path.append(c)
        break
    if c.get("vpn") and regions["dur"] and abs(regions["end"] - c["start"]) <= slack:
        prev, why = regions, "the regions request that listed it"
    else:
        prev = max(before, key=lambda p: p["end"])
        why = f"a free job: {prev['name']} ended"
    c["waited"] = f"{why} (+{c['start'] - prev['end']} ms)"
    path.append(c)
    c = prev
path.reverse()
print(f"critical path of a -j {sys.argv[2]} run ({doc['duration_ms']} ms, {len(checks)} checks):")
print(f"  {'start':>7} {'took':>7} {'end':>7}  check, and what it waited for")
for c in path:
    print(f"  {c['start']:>7} {c['dur']:>7} {c['end']:>7}  {c['name']}; after {c['waited']}")
print(f"  {path[-1]['end']:>7} {doc['duration_ms'] - path[-1]['end']:>7} {doc['duration_ms']:>7}  (the run after its last check)")
PY

unshare --net --mount --fork --kill-child -- bash -c '
  set -euo pipefail
  e2e="$1" work="$2" pki="$3" bin="$4" domain="$5" jobs="$6" deadline="$7" delay="$8"
  ip link set lo up
  client=()  # how reachmark is started: in this namespace, or in the client namespace
  holder=""
  teardown() {
    "$e2e/env-down.sh" "$work" >/dev/null 2>&1
    if [[ -n "$holder" ]]; then
      # wirefilter and the sleep that feeds it: the process group of the shell that started them.
      [[ -s "$work/wirefilter.pid" ]] && kill -- "-$(cat "$work/wirefilter.pid")" 2>/dev/null
      [[ -s "$work/vde_switch.pid" ]] && kill "$(cat "$work/vde_switch.pid")" 2>/dev/null
      kill "$holder" 2>/dev/null
    fi
    return 0
  }
  trap teardown EXIT
  net=127.0
  if ((delay)); then
    net=10.201
    # The client namespace, held open by a process that does nothing.
    unshare --net sleep infinity &
    holder=$!
    for _ in $(seq 100); do [[ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ]] && break; sleep 0.05; done
    in_client() { nsenter -t "$holder" -n -- "$@"; }
    # Every server address is local here.
    ip addr add "$net.0.0/16" dev lo
  fi

  regions=""
  for i in $(seq -w 1 20); do regions+=" r$i"; done
  echo "bringing up 20 regions (40 OpenVPN servers) ..." >&2
  E2E_NET=$net E2E_REGIONS="$regions" "$e2e/env-up.sh" "$work" "$domain" "$pki" >/dev/null
  if ((delay)); then
    # The servers side: a hub with a tap device here (after env-up.sh, which wants no interface
    # but lo).
    vde_switch --daemon --hub --tap rmS --sock "$work/vde" --pidfile "$work/vde_switch.pid" >/dev/null
    for _ in $(seq 100); do ip link show rmS >/dev/null 2>&1 && [[ -S "$work/vde/ctl" ]] && break; sleep 0.05; done
    ip link set rmS address 02:00:00:00:00:01 up
    ip addr add 10.202.0.1/24 dev rmS
    # The client side: wirefilter plugs its own tap device there into the hub, with the delay.
    in_client setsid -f sh -c "echo \$\$ >\"$work/wirefilter.pid\"; sleep infinity | exec wirefilter -v \"$work/vde:tap://rmC\" -d $delay >\"$work/wirefilter.log\" 2>&1"
    for _ in $(seq 100); do in_client ip link show rmC >/dev/null 2>&1 && break; sleep 0.05; done
    in_client ip link set lo up
    in_client ip link set rmC address 02:00:00:00:00:02 up
    in_client ip addr add 10.202.0.2/24 dev rmC
    in_client ip route add "$net.0.0/16" via 10.202.0.1
    # Static neighbours: no ARP round trip behind the delay, ever.
    in_client ip neigh replace 10.202.0.1 lladdr 02:00:00:00:00:01 dev rmC nud permanent
    ip neigh replace 10.202.0.2 lladdr 02:00:00:00:00:02 dev rmS nud permanent
    client=(nsenter -t "$holder" -n --)
    # The round trip as a TCP connection sees it (one SYN, one SYN-ACK).
    "${client[@]}" python3 - "$net.1.1" <<"PY" >&2
import socket, statistics, sys, time
rtts = []
for _ in range(5):
    s = socket.socket()
    t = time.monotonic()
    s.connect((sys.argv[1], 443))
    rtts.append((time.monotonic() - t) * 1000)
    s.close()
print(f"round trip to the servers: {statistics.median(rtts):.1f} ms (TCP connect, median of 5)")
PY
  fi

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
  "${client[@]}" "$bin" -d "$domain" >/dev/null 2>&1 || true
  runs=3
  read -r seq_wall seq_cpu seq_mb seq_status < <(measure "$work/seq.txt" "${client[@]}" "$bin" -d "$domain")
  read -r par_wall par_cpu par_mb par_status < <(measure "$work/par.txt" "${client[@]}" "$bin" -j "$jobs" -d "$domain")
  same=no; cmp -s "$work/seq.txt" "$work/par.txt" && same=yes
  ok=$(grep -c "^\[OK\] vpn-" "$work/par.txt" || true)
  "${client[@]}" "$bin" --json -j "$jobs" -d "$domain" >"$work/par.json" 2>/dev/null || true

  # Five regions on addresses that swallow every packet.
  body=""
  for i in 1 2 3 4 5; do
    echo "$net.4.$i silent-$i.$domain" >>"$work/hosts"
    body+="${body:+,}{\"name\":\"silent$i\",\"primary\":{\"host\":\"silent-$i.$domain\",\"port\":1194},\"fallback\":{\"host\":\"silent-$i.$domain\",\"port\":443}}"
  done
  echo "{\"regions\":[$body]}" >"$work/cloud/regions.body"
  iptables -A INPUT -d "$net.4.0/24" -j DROP
  runs=1
  read -r silent_wall silent_cpu silent_mb silent_status < <(measure "$work/silent.txt" "${client[@]}" "$bin" -j "$jobs" -d "$domain")
  silent_ko=$(grep -c "^\[KO\] silent-" "$work/silent.txt" || true)

  where="on loopback"
  ((delay)) && where="behind ${delay} ms each way"
  echo "reachmark against the end-to-end environment, $where:"
  printf "%-40s %9s %9s %10s %7s\n" "run" "wall (s)" "CPU (s)" "peak (MB)" "status"
  printf "%-40s %9s %9s %10s %7s\n" "20 answering regions, one at a time" "$seq_wall" "$seq_cpu" "$seq_mb" "$seq_status"
  printf "%-40s %9s %9s %10s %7s\n" "20 answering regions, -j $jobs" "$par_wall" "$par_cpu" "$par_mb" "$par_status"
  printf "%-40s %9s %9s %10s %7s\n" "5 silent regions, -j $jobs" "$silent_wall" "$silent_cpu" "$silent_mb" "$silent_status"
  echo
  awk -v s="$seq_wall" -v p="$par_wall" -v j="$jobs" \
    "BEGIN { printf \"-j %s takes %.3f of the sequential time (%.2f times as fast)\\n\", j, p / s, s / p }"
  echo "same report both ways: $same; VPN tests passed with -j $jobs: $ok of 40"
  echo "silent regions: $silent_ko of 10 VPN tests failed, in $silent_wall s against the ${deadline} s probe deadline"
  echo
  python3 "$work/critical_path.py" "$work/par.json" "$jobs"
' _ "$e2e" "$work" "$root/build/measure/pki" "$bin" "$E2E_DOMAIN" "$jobs" "$deadline" "$delay"

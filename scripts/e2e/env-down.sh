#!/usr/bin/env bash
# Undoes env-up.sh: stops every process it started (by their pid files) and removes its bind
# mounts. Safe to run twice, or after a partial env-up.
#
#   env-down.sh <workdir>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib.sh
. "$here/lib.sh"
work="${1:?usage: env-down.sh <workdir>}"
[[ -d "$work" ]] || exit 0

# Ended: no such process, or a zombie waiting for its new parent to reap it.
gone() { [[ ! -e "/proc/$1" ]] || [[ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" == Z ]]; }
if [[ -f "$work/pids" ]]; then
  pids=()
  while read -r pidfile; do
    [[ -s "$pidfile" ]] || continue
    pids+=("$(cat "$pidfile")")
    rm -f "$pidfile"
  done < <(tac "$work/pids")
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    wait_for 5 gone "$pid" || kill -9 "$pid" 2>/dev/null
    wait_for 5 gone "$pid" || echo "env-down.sh: process $pid does not end" >&2
  done
  rm -f "$work/pids"
fi
if [[ -f "$work/nft-table" ]]; then
  nft delete table inet "$(cat "$work/nft-table")" || echo "env-down.sh: cannot delete the lab's nftables table" >&2
  rm -f "$work/nft-table"
fi
if [[ -f "$work/gso-max-segs" ]]; then
  ip link set dev lo gso_max_segs "$(cat "$work/gso-max-segs")" || echo "env-down.sh: cannot restore lo's gso_max_segs" >&2
  rm -f "$work/gso-max-segs"
fi
if [[ -f "$work/ip-rules" ]]; then
  while ip rule del pref 10 2>/dev/null; do :; done
  { ip rule add pref 0 lookup local && ip rule del pref 100 lookup local; } ||
    echo "env-down.sh: cannot restore the local routing rule" >&2
  rm -f "$work/ip-rules"
fi
if [[ -f "$work/mounts" ]]; then
  while read -r target; do
    umount "$target" || echo "env-down.sh: cannot unmount $target" >&2
  done < <(tac "$work/mounts")
  rm -f "$work/mounts"
fi
exit 0

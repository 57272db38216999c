#!/usr/bin/env bash
# Shows a newcomer a full report in one command, without touching the network: builds reachmark
# with a test root in build/demo (the first build takes a few minutes, later runs seconds), brings
# up a fake cloud, web hosts, broker, NTP and real OpenVPN servers on loopback inside a private
# network and mount namespace, runs `reachmark -d cloud.test` on a pseudo-terminal so the report
# is coloured, and tears everything down. Needs root (for the namespaces).
#
#   scripts/demo.sh [reachmark options, e.g. -v]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
e2e="$root/scripts/e2e"
# shellcheck source=e2e/constants.sh
. "$e2e/constants.sh"

if [[ $(id -u) -ne 0 ]] || ! unshare --net --mount true 2>/dev/null; then
  echo "demo.sh: needs root, to make a private network namespace" >&2
  exit 1
fi
"$root/scripts/install-deps.sh" --e2e >&2
echo "building reachmark with a test root in build/demo ..." >&2
bin="$("$e2e/build-reachmark.sh" "$root/build/demo")"
work="$root/build/demo/env"
rm -rf "$work"

unshare --net --mount -- bash -c '
  set -euo pipefail
  e2e="$1" work="$2" pki="$3" bin="$4" domain="$5"; shift 5
  ip link set lo up
  trap "\"$e2e/env-down.sh\" \"$work\"" EXIT
  "$e2e/env-up.sh" "$work" "$domain" "$pki" >/dev/null
  # A pseudo-terminal, so that reachmark colours its report.
  TERM="${TERM:-xterm}"; [[ "$TERM" == dumb ]] && TERM=xterm
  export TERM; unset NO_COLOR
  script -qefc "$(printf "%q " "$bin" -d "$domain" "$@")" /dev/null
' _ "$e2e" "$work" "$root/build/demo/pki" "$bin" "$E2E_DOMAIN" "$@"

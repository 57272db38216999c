#!/usr/bin/env bash
# Real OpenVPN 2.6 servers (Debian's openvpn, server mode only) for the tests.
#
#   openvpn-server.sh config <dir> <name> <udp|tcp> <host> <port> [accept|reject]
#       Writes <dir>/<name>.conf and its credential script <dir>/<name>-auth.sh. The server
#       certificate <dir>/<name>.crt is issued by <dir>/ca.crt (pki.sh init must have run) with
#       <name> (or the names in OPENVPN_CERT_DNS) as its DNS name, unless it exists already. The script accepts any user name and
#       password while <dir>/<name>.accept exists (created for "accept", the default is reject),
#       and appends the two lines it was given (user name, password) to <dir>/<name>.credentials.
#       Extra config lines may be given in OPENVPN_EXTRA (one per line); OPENVPN_VERB sets verb (4).
#   openvpn-server.sh start <dir> <name>
#       Starts the configured server as a daemon (pid in <dir>/<name>.pid, log in <dir>/<name>.log)
#       and waits at most 10 s for "Initialization Sequence Completed".
#   openvpn-server.sh stop <dir> <name>
#       Stops it and waits at most 10 s for it to end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

usage() { sed -n '2,17p' "$0" >&2; exit 2; }

wait_for() {  # seconds, command...: polls every 50 ms until the command succeeds
  local limit=$(( $1 * 20 )); shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

cmd="${1:-}"; [[ $# -ge 3 ]] || usage
dir="$(cd "$2" && pwd)"; name="$3"
case "$cmd" in
  config)
    [[ $# -ge 6 ]] || usage
    proto="$4"; host="$5"; port="$6"; verdict="${7:-reject}"
    case "$proto" in udp) ovpn_proto=udp ;; tcp) ovpn_proto=tcp-server ;; *) usage ;; esac
    # shellcheck disable=SC2086
    [[ -f "$dir/$name.crt" ]] || "$here/pki.sh" issue "$dir" "$name" ${OPENVPN_CERT_DNS:-$name}
    # One /24 per server, so that several servers can share one network namespace.
    x=$(( 8 + (port >> 8) % 100 ))
    if [[ "$proto" == "tcp" ]]; then x=$(( x + 100 )); fi
    y=$(( port & 255 ))
    cat >"$dir/$name-auth.sh" <<AUTH
#!/bin/sh
# \$1 is a file with two lines: the user name and the password.
cat "\$1" >>"$dir/$name.credentials"
[ -e "$dir/$name.accept" ]
AUTH
    chmod 755 "$dir/$name-auth.sh"
    if [[ "$verdict" == "accept" ]]; then touch "$dir/$name.accept"; else rm -f "$dir/$name.accept"; fi
    cat >"$dir/$name.conf" <<CONF
# OpenVPN test server "$name": no client certificate, credentials checked by a script.
proto $ovpn_proto
local $host
port $port
dev tun
topology subnet
server 10.$x.$y.0 255.255.255.0
keepalive 10 60
ca $dir/ca.crt
cert $dir/$name.crt
key $dir/$name.key
dh none
verify-client-cert none
script-security 2
auth-user-pass-verify $dir/$name-auth.sh via-file
data-ciphers AES-256-GCM:AES-128-GCM
allow-compression no
disable-dco
verb ${OPENVPN_VERB:-4}
${OPENVPN_EXTRA:-}
CONF
    ;;
  start)
    rm -f "$dir/$name.log" "$dir/$name.pid"
    openvpn --config "$dir/$name.conf" --daemon "openvpn-$name" --log "$dir/$name.log" --writepid "$dir/$name.pid"
    if ! wait_for 10 grep -q "Initialization Sequence Completed" "$dir/$name.log"; then
      echo "openvpn-server.sh: $name did not start; its log:" >&2
      cat "$dir/$name.log" >&2 || true
      exit 1
    fi
    ;;
  stop)
    if [[ -f "$dir/$name.pid" ]]; then
      pid="$(cat "$dir/$name.pid")"
      kill "$pid" 2>/dev/null || true
      wait_for 10 bash -c "! kill -0 $pid 2>/dev/null" || { kill -9 "$pid" 2>/dev/null || true; }
      rm -f "$dir/$name.pid"
    fi
    ;;
  *) usage ;;
esac

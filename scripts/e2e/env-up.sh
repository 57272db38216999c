#!/usr/bin/env bash
# Brings up everything reachmark talks to, on loopback, inside the caller's private network and
# mount namespaces (unshare --net --mount, lo up; the script refuses to run elsewhere):
#
#   env-up.sh <workdir> [domain] [pki-dir]
#
# - a test PKI in <workdir>/pki: copied from <pki-dir> (the root a reachmark build embeds, see
#   build-reachmark.sh) or made anew; every web and VPN server certificate chains to it;
# - /etc/hosts, /etc/nsswitch.conf (hosts: files) and /etc/ssl/certs/ca-certificates.crt
#   (system roots plus the test root) bind-mounted with test copies;
# - the fake cloud (fake_cloud.py) on app.<domain>:443 with regions and public-address answers
#   chosen by files in <workdir>/cloud; HTTPS on pairing., remote2.pairing., api.platform. and
#   the two fixed web hosts; broker.<domain> accepting TCP on 443 and 8883;
# - chronyd serving NTP on 127.0.0.1:123 (local stratum 8, never touches the system clock);
# - per region R of E2E_REGIONS (default "eu") real OpenVPN servers for vpn-R.<domain>:
#   UDP 1194 (primary) and TCP 443 (fallback), rejecting every credential.
#
# E2E_WEB_B_ISSUER_ORG=<organisation> issues the second fixed web host's certificate from an
# intermediate CA of that organisation (UTF-8 welcome), which the host sends with its own.
# PKI_NOT_AFTER=<YYYYMMDDHHMMSSZ> ends every server certificate's validity then (see pki.sh).
#
# The lab of bad networks (each setting changes one part; see tests/e2e/lab):
#   E2E_LAB_WEB_ROOT=inspection  every HTTPS host's certificate from an "inspection" root, which
#                                the trust bundle holds too (a firewall that inspects TLS)
#   E2E_LAB_PORTAL=1             every HTTPS host answers with one certificate of a login portal
#   E2E_LAB_SINK="names"         the hosts file sends these names to 0.0.0.0 (a DNS filter)
#   E2E_LAB_UNRESOLVED="names"   these names are left out of the hosts file (no such host)
#   E2E_LAB_NO_RESOLVER=1        names go to a name server that is not there
#   E2E_LAB_NFT="rule; ..."      nftables rules on the way in (e.g. "udp dport 1194 drop")
#   E2E_LAB_NTP_OFFSET=SECONDS   the NTP server's clock is this far ahead (lab_servers.py sntp)
#   E2E_LAB_VPN_TCP=cut          the OpenVPN endpoints over TCP cut the connection at the hard
#                                reset (lab_servers.py cut-openvpn) instead of answering
#
# E2E_NET=A.B puts the servers on A.B.x.y instead of 127.0.x.y (the NTP server on A.B.0.1), for a
# reachmark in another namespace that reaches this one over a link; the caller puts A.B.0.0/16 on
# an interface here (scripts/measure-jobs.sh --delay puts it on lo); the NTP server then answers
# any address (the client's is on the link).
#
# <workdir>/env.sh lists the names and addresses. env-down.sh <workdir> undoes all of it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=constants.sh
. "$here/constants.sh"
# shellcheck source=lib.sh
. "$here/lib.sh"

work="${1:?usage: env-up.sh <workdir> [domain] [pki-dir]}"
domain="${2:-$E2E_DOMAIN}"
pki_src="${3:-}"
require_private_namespaces
mkdir -p "$work"
work="$(cd "$work" && pwd)"
pki="$work/pki"
mkdir -p "$pki" "$work/cloud"
: >"$work/mounts"
: >"$work/pids"

# Undo whatever was done when a step fails.
trap 'status=$?; if ((status)); then echo "env-up.sh: failed, tearing down" >&2; "$here/env-down.sh" "$work" >&2 || true; fi' EXIT

# --- PKI --------------------------------------------------------------------------------------
if [[ -n "$pki_src" ]]; then
  cp "$pki_src"/ca.crt "$pki_src"/ca.key "$pki_src"/wrong-ca.crt "$pki_src"/wrong-ca.key "$pki/"
else
  "$here/pki.sh" init "$pki"
fi

# --- names --------------------------------------------------------------------------------------
declare -A web=(
  [app]="app.$domain"
  [pairing]="pairing.$domain"
  [remote2]="remote2.pairing.$domain"
  [api]="api.platform.$domain"
  [weba]="$E2E_WEB_HOST_A"
  [webb]="$E2E_WEB_HOST_B"
)
net="${E2E_NET:-127.0}"
declare -A addr=([app]=$net.1.1 [pairing]=$net.1.2 [remote2]=$net.1.3 [api]=$net.1.4 [weba]=$net.1.5 [webb]=$net.1.6)
broker_host="broker.$domain"; broker_addr=$net.1.7
ntp_addr=$net.0.1

lab_listed() {  # name, list: whether the name is in the blank-separated list
  [[ " $2 " == *" $1 "* ]]
}
hosts_line() {  # address, name: the line for the name, as the lab wants it
  if lab_listed "$2" "${E2E_LAB_UNRESOLVED:-}"; then return; fi
  if lab_listed "$2" "${E2E_LAB_SINK:-}"; then echo "0.0.0.0 $2"; else echo "$1 $2"; fi
}
{
  echo "127.0.0.1 localhost"
  echo "::1 localhost ip6-localhost ip6-loopback"
  for k in app pairing remote2 api weba webb; do hosts_line "${addr[$k]}" "${web[$k]}"; done
  hosts_line "$broker_addr" "$broker_host"
  hosts_line "$ntp_addr" "$E2E_NTP_SERVER"
  i=1
  for r in $E2E_REGIONS; do hosts_line "$net.2.$i" "vpn-$r.$domain"; i=$((i + 1)); done
} >"$work/hosts"
lookup_source=files
[[ -n "${E2E_LAB_NO_RESOLVER:-}" ]] && lookup_source=dns
sed -E "s/^hosts:.*/hosts: $lookup_source/" /etc/nsswitch.conf >"$work/nsswitch.conf"
grep -q '^hosts:' "$work/nsswitch.conf" || echo "hosts: $lookup_source" >>"$work/nsswitch.conf"
cat /etc/ssl/certs/ca-certificates.crt "$pki/ca.crt" >"$work/ca-certificates.crt"
if [[ "${E2E_LAB_WEB_ROOT:-}" == inspection ]]; then
  "$here/pki.sh" root "$pki" inspection "/C=NL/O=Example Firewall/CN=Example Firewall Inspection CA"
  cat "$pki/inspection.crt" >>"$work/ca-certificates.crt"
fi

bind_over() {  # source, target: bind-mounts a test copy over a system file, noted for env-down
  mount --bind "$1" "$2"
  echo "$2" >>"$work/mounts"
}
bind_over "$work/hosts" /etc/hosts
bind_over "$work/nsswitch.conf" /etc/nsswitch.conf
bind_over "$work/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
if [[ -n "${E2E_LAB_NO_RESOLVER:-}" ]]; then
  # Nothing listens there: every query is refused at once.
  printf 'nameserver 127.0.0.53\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
  bind_over "$work/resolv.conf" /etc/resolv.conf
fi

# --- fake cloud, web hosts and broker ------------------------------------------------------------
if [[ -n "${E2E_LAB_PORTAL:-}" ]]; then
  "$here/pki.sh" root "$pki" portal "/O=Example Hotspot/CN=login.portal.test"
fi
for k in app pairing remote2 api weba webb; do
  if [[ -n "${E2E_LAB_PORTAL:-}" ]]; then
    cp "$pki/portal.crt" "$pki/${web[$k]}.crt"
    cp "$pki/portal.key" "$pki/${web[$k]}.key"
  elif [[ "${E2E_LAB_WEB_ROOT:-}" == inspection ]]; then
    PKI_ISSUER=inspection "$here/pki.sh" issue "$pki" "${web[$k]}" "${web[$k]}"
  elif [[ "$k" == webb && -n "${E2E_WEB_B_ISSUER_ORG:-}" ]]; then
    "$here/pki.sh" intermediate "$pki" webb-issuer "/C=CH/O=$E2E_WEB_B_ISSUER_ORG/CN=$E2E_WEB_B_ISSUER_ORG Issuing CA"
    PKI_ISSUER=webb-issuer "$here/pki.sh" issue "$pki" "${web[$k]}" "${web[$k]}"
  else
    "$here/pki.sh" issue "$pki" "${web[$k]}" "${web[$k]}"
  fi
done
regions_json=""
for r in $E2E_REGIONS; do
  regions_json+="${regions_json:+,}{\"name\":\"$r\",\"primary\":{\"host\":\"vpn-$r.$domain\",\"port\":1194},\"fallback\":{\"host\":\"vpn-$r.$domain\",\"port\":443}}"
done
[[ -f "$work/cloud/regions.body" ]] || echo "{\"regions\":[$regions_json]}" >"$work/cloud/regions.body"
[[ -f "$work/cloud/myip.body" ]] || printf '"203.0.113.7"' >"$work/cloud/myip.body"
args=(--workdir "$work" --tcp "$broker_addr:443" --tcp "$broker_addr:8883")
for k in app pairing remote2 api weba webb; do
  role=web; [[ "$k" == app ]] && role=cloud
  args+=(--https "${addr[$k]}:443:$pki/${web[$k]}.crt:$pki/${web[$k]}.key:$role")
done
rm -f "$work/fake_cloud.ready"
setsid "$PYTHON" "$here/fake_cloud.py" "${args[@]}" </dev/null >"$work/fake_cloud.log" 2>&1 &
echo "$!" >"$work/fake_cloud.pid"
echo "$work/fake_cloud.pid" >>"$work/pids"
wait_for 10 test -s "$work/fake_cloud.ready" || { echo "fake cloud did not start:" >&2; cat "$work/fake_cloud.log" >&2; exit 1; }

# --- NTP ------------------------------------------------------------------------------------------
if [[ -n "${E2E_LAB_NTP_OFFSET:-}" ]]; then
  setsid "$PYTHON" "$here/lab_servers.py" sntp "$ntp_addr" 123 "$E2E_LAB_NTP_OFFSET" "$work/sntp.ready" \
    </dev/null >"$work/sntp.log" 2>&1 &
  echo "$!" >"$work/sntp.pid"
  echo "$work/sntp.pid" >>"$work/pids"
  wait_for 10 test -s "$work/sntp.ready" || { echo "lab SNTP server did not start" >&2; cat "$work/sntp.log" >&2; exit 1; }
else
cat >"$work/chrony.conf" <<CONF
local stratum 8
allow 127.0.0.0/8
$([[ "$net" == 127.0 ]] || echo "allow all")
bindaddress $ntp_addr
port 123
cmdport 0
bindcmdaddress /
pidfile $work/chronyd.pid
driftfile $work/chrony.drift
CONF
# cmdport 0 and bindcmdaddress /: no command sockets (the default socket in /run belongs to the
# system's chronyd). -x: never adjust the system clock (the clock is not namespaced); -u root: no privilege drop.
chronyd -x -u root -f "$work/chrony.conf" -l "$work/chronyd.log" </dev/null >/dev/null 2>&1
echo "$work/chronyd.pid" >>"$work/pids"
wait_for 10 test -s "$work/chronyd.pid" || { echo "chronyd did not start" >&2; cat "$work/chronyd.log" >&2; exit 1; }
wait_for 10 "$PYTHON" "$here/ntp_query.py" "$ntp_addr" 123 0.2 >/dev/null || { echo "chronyd does not answer" >&2; exit 1; }
fi

# --- OpenVPN ------------------------------------------------------------------------------------------
i=1
for r in $E2E_REGIONS; do
  host="vpn-$r.$domain"
  "$here/pki.sh" issue "$pki" "vpn-$r" "$host"
  for p in udp:1194 tcp:443; do
    proto="${p%%:*}"; port="${p#*:}"
    cp "$pki/vpn-$r.crt" "$pki/vpn-$r-$proto.crt"
    cp "$pki/vpn-$r.key" "$pki/vpn-$r-$proto.key"
    "$here/openvpn-server.sh" config "$pki" "vpn-$r-$proto" "$proto" "$net.2.$i" "$port" reject
    echo "$pki/vpn-$r-$proto.pid" >>"$work/pids"
    if [[ "$proto" == tcp && "${E2E_LAB_VPN_TCP:-}" == cut ]]; then
      setsid "$PYTHON" "$here/lab_servers.py" cut-openvpn "$net.2.$i" "$port" "$work/cut-$r.ready" \
        </dev/null >"$work/cut-$r.log" 2>&1 &
      echo "$!" >"$work/cut-$r.pid"
      echo "$work/cut-$r.pid" >>"$work/pids"
      wait_for 10 test -s "$work/cut-$r.ready" || { echo "lab cutter did not start" >&2; exit 1; }
      continue
    fi
    "$here/openvpn-server.sh" start "$pki" "vpn-$r-$proto"
  done
  i=$((i + 1))
done

# --- the lab's firewall ------------------------------------------------------------------------
if [[ -n "${E2E_LAB_NFT:-}" ]]; then
  # Last, so that no server's start-up check meets it. The namespace's own firewall, gone with
  # it (env-down.sh deletes the table). On the way in: a packet dropped on its way out of this
  # machine fails its send (EPERM) at once, where a network's firewall leaves it unanswered.
  nft -f - <<NFT
table inet reachmark_lab {
  chain input {
    type filter hook input priority 0; policy accept;
    $(tr ';' '\n' <<<"$E2E_LAB_NFT")
  }
}
NFT
  echo "reachmark_lab" >"$work/nft-table"
fi

cat >"$work/env.sh" <<ENV
E2E_DOMAIN=$domain
E2E_NTP_SERVER=$E2E_NTP_SERVER
E2E_WEB_HOST_A=$E2E_WEB_HOST_A
E2E_WEB_HOST_B=$E2E_WEB_HOST_B
E2E_REGIONS="$E2E_REGIONS"
E2E_CLOUD_ADDR=${addr[app]}
E2E_BROKER_ADDR=$broker_addr
E2E_CA=$pki/ca.crt
ENV
echo "environment up in $work"

#!/usr/bin/env bash
# Brings up everything reachmark talks to, on loopback, inside the caller's private network and
# mount namespaces (unshare --net --mount, lo up; the script refuses to run elsewhere):
#
#   env-up.sh <workdir> [domain] [pki-dir]
#
# - a test PKI in <workdir>/pki: copied from <pki-dir> (the root a reachmark build embeds, see
#   build-reachmark.sh) or made anew; every web and VPN server certificate chains to it;
# - /etc/hosts, /etc/nsswitch.conf (hosts: files) and /etc/ssl/certs/ca-certificates.crt
#   (system roots plus the test root) bind-mounted with test copies; with WINEPREFIX set (the
#   Windows program), the prefix's hosts file too, and a name server that knows no name;
# - the fake cloud (fake_cloud.py) on app.<domain>:443 with regions and public-address answers
#   chosen by files in <workdir>/cloud; HTTPS on pairing., remote2.pairing., api.platform. and
#   the two fixed web hosts; broker.<domain> accepting TCP on 443 and 8883;
# - chronyd serving NTP on 127.0.1.9:123 (local stratum 8, never touches the system clock);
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
#   E2E_LAB_DISTRIBUTION_ROOT=inspection
#                                the system's distribution ships that root among its public ones
#                                too (a copy of /usr/share/ca-certificates/mozilla with it, bound
#                                over it): a public root newer than the build
#   E2E_LAB_PORTAL=1             every HTTPS host answers with one certificate of a login portal
#   E2E_LAB_SINK="name[=address] ..."
#                                the hosts file sends these names to the address (default
#                                0.0.0.0; 127.0.0.1 or :: as other filters do)
#   E2E_LAB_BLOCK_PAGE=ADDRESS   a DNS filter's block page on ADDRESS:443 (HTTPS with a
#                                certificate of the filter's own, which nothing trusts): what a
#                                program that dials a sunk name meets
#   E2E_LAB_UNRESOLVED="names"   these names are left out of the hosts file (no such host)
#   E2E_LAB_NO_RESOLVER=1        names go to a name server that is not there
#   E2E_LAB_NAME_SERVER=nxdomain names go to a name server (lab_servers.py dns-nxdomain on
#                                127.0.0.53, UDP and TCP) that answers "no such name" to all
#   E2E_LAB_NFT="rule; ..."      nftables rules on the way in (e.g. "udp dport 1194 drop")
#   E2E_LAB_NFT_OUTPUT="rule; ..."
#                                nftables rules on the way out: this computer's own firewall (a
#                                UDP send dropped there fails with EPERM; a TCP connect does not
#                                fail, the kernel only sends its SYN again: see E2E_LAB_PROHIBIT)
#   E2E_LAB_NO_GSO=1             loopback carries every TCP segment as a packet of its own
#                                (gso_max_segs 1), as a real link does, so that a rule on packet
#                                sizes meets the segments rather than the kernel's bundles of them
#   E2E_LAB_PROHIBIT="tcp:ADDR:PORT ..."
#                                this computer refuses connections to these endpoints itself: a
#                                policy-routing "prohibit" rule fails connect at once with EACCES,
#                                as a desktop firewall's outbound block does (WSAEACCES on Windows)
#   E2E_LAB_NTP_OFFSET=SECONDS   the NTP server's clock is this far ahead (lab_servers.py sntp)
#   E2E_LAB_VPN_TCP=cut          the OpenVPN endpoints over TCP cut the connection at the hard
#                                reset (lab_servers.py cut-openvpn) instead of answering
#   E2E_LAB_TLS_RESET="names"    these web hosts reset the connection after the ClientHello
#                                (lab_servers.py tls-reset in place of the host's HTTPS server)
#   E2E_LAB_TLS_STALL="names"    these web hosts accept TCP and never answer (lab_servers.py tls-stall)
#   E2E_LAB_CERT_NAME="host=name ..."
#                                the host's certificate is for the other name (from the cloud's root)
#   E2E_LAB_NO_INTERMEDIATE="names"
#                                these web hosts' certificates come from the intermediate
#                                "<domain> Issuing CA" of the cloud's root, which they do not
#                                send; the leaf's "CA Issuers" URL http://pki.<domain>/issuing-ca.crt
#                                serves it (fake_cloud.py --http on 127.0.1.8:80)
#   E2E_LAB_EXPIRED="names"      these web hosts' certificates expired yesterday
#   E2E_LAB_BIG_KEYS="names"     these web hosts' keys are RSA 4096, their certificates from an
#                                RSA 4096 intermediate that they send: a certificate flight of
#                                some kB in one TLS record (for an MTU black hole)
#   E2E_LAB_VPN_CERT=expired     every OpenVPN server's certificate expired yesterday
#   E2E_LAB_CERTS_START=SECONDS  every HTTPS and OpenVPN server certificate starts this far ahead
#                                (with E2E_LAB_NTP_OFFSET the same: this computer's clock behind)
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
ntp_addr=$net.1.9
pki_host="pki.$domain"; pki_addr=$net.1.8  # a CA's certificates for "CA Issuers" URLs
name_server_addr=127.0.0.53

lab_listed() {  # name, list: whether the name is in the blank-separated list
  [[ " $2 " == *" $1 "* ]]
}
lab_value() {  # name, list of name=value: the name's value ("" when not listed)
  local entry
  for entry in $2; do [[ "${entry%%=*}" == "$1" ]] && { echo "${entry#*=}"; return; }; done
  return 0
}
sink_address() {  # name: where E2E_LAB_SINK sends it ("" when not sunk)
  local entry
  for entry in ${E2E_LAB_SINK:-}; do
    if [[ "$entry" == "$1" ]]; then echo 0.0.0.0; return; fi
    if [[ "${entry%%=*}" == "$1" && "$entry" == *=* ]]; then echo "${entry#*=}"; return; fi
  done
}
hosts_line() {  # address, name: the line for the name, as the lab wants it
  if lab_listed "$2" "${E2E_LAB_UNRESOLVED:-}"; then return; fi
  local sink
  sink="$(sink_address "$2")"
  echo "${sink:-$1} $2"
}
{
  echo "127.0.0.1 localhost"
  echo "::1 localhost ip6-localhost ip6-loopback"
  for k in app pairing remote2 api weba webb; do hosts_line "${addr[$k]}" "${web[$k]}"; done
  hosts_line "$broker_addr" "$broker_host"
  hosts_line "$ntp_addr" "$E2E_NTP_SERVER"
  [[ -z "${E2E_LAB_NO_INTERMEDIATE:-}" ]] || hosts_line "$pki_addr" "$pki_host"
  i=1
  for r in $E2E_REGIONS; do hosts_line "$net.2.$i" "vpn-$r.$domain"; i=$((i + 1)); done
} >"$work/hosts"
lookup_source=files
[[ -n "${E2E_LAB_NO_RESOLVER:-}${E2E_LAB_NAME_SERVER:-}" ]] && lookup_source=dns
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
if [[ -n "${E2E_LAB_DISTRIBUTION_ROOT:-}" ]]; then
  mkdir -p "$work/distribution-roots"
  cp -r /usr/share/ca-certificates/mozilla/. "$work/distribution-roots/" 2>/dev/null || true
  cp "$pki/$E2E_LAB_DISTRIBUTION_ROOT.crt" "$work/distribution-roots/Lab_Newer_Public_Root.crt"
  bind_over "$work/distribution-roots" /usr/share/ca-certificates/mozilla
fi
bind_over "$work/hosts" /etc/hosts
bind_over "$work/nsswitch.conf" /etc/nsswitch.conf
bind_over "$work/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
# The Windows program under Wine (WINEPREFIX set) reads the Windows hosts file, its prefix's, and
# asks the name servers after it whatever nsswitch.conf says (Windows has none): the prefix's
# hosts file is the test copy too, and unless the lab sets a resolver of its own, a name server
# that knows no name (lab_servers.py dns-nxdomain) stands for "hosts: files", so that both
# programs meet the same names.
windows_program=0
wine_hosts="${WINEPREFIX:-}/drive_c/windows/system32/drivers/etc/hosts"
if [[ -n "${WINEPREFIX:-}" && -f "$wine_hosts" ]]; then
  bind_over "$work/hosts" "$wine_hosts"
  windows_program=1
fi
if [[ -n "${E2E_LAB_NO_RESOLVER:-}${E2E_LAB_NAME_SERVER:-}" ]] || ((windows_program)); then
  # E2E_LAB_NO_RESOLVER: nothing listens there, every query is refused at once.
  printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$name_server_addr" >"$work/resolv.conf"
  bind_over "$work/resolv.conf" /etc/resolv.conf
fi

# lab_server NAME KIND ARGS...: starts lab_servers.py KIND ARGS... READY_FILE in the background,
# noted for env-down, and waits until it listens.
lab_server() {
  local name="$1"; shift
  setsid "$PYTHON" "$here/lab_servers.py" "$@" "$work/$name.ready" </dev/null >"$work/$name.log" 2>&1 &
  echo "$!" >"$work/$name.pid"
  echo "$work/$name.pid" >>"$work/pids"
  wait_for 10 test -s "$work/$name.ready" || { echo "lab server $name did not start:" >&2; cat "$work/$name.log" >&2; exit 1; }
}
case "${E2E_LAB_NAME_SERVER:-}" in
  "") if ((windows_program)) && [[ -z "${E2E_LAB_NO_RESOLVER:-}" ]]; then
        lab_server name-server dns-nxdomain "$name_server_addr" 53
      fi ;;
  nxdomain) lab_server name-server dns-nxdomain "$name_server_addr" 53 ;;
  *) echo "env-up.sh: unknown E2E_LAB_NAME_SERVER=$E2E_LAB_NAME_SERVER" >&2; exit 1 ;;
esac

# Validity of the servers' certificates, as GeneralizedTime (for pki.sh).
at_offset() { date -u -d "@$(( $(date +%s) + $1 ))" +%Y%m%d%H%M%SZ; }
cert_dates=()
if [[ -n "${E2E_LAB_CERTS_START:-}" ]]; then
  cert_dates=("PKI_NOT_BEFORE=$(at_offset "$E2E_LAB_CERTS_START")" "PKI_NOT_AFTER=$(at_offset $(( E2E_LAB_CERTS_START + 30 * 86400 )))")
fi
expired_dates=("PKI_NOT_BEFORE=$(at_offset $(( -30 * 86400 )))" "PKI_NOT_AFTER=$(at_offset -86400)")

# --- fake cloud, web hosts and broker ------------------------------------------------------------
if [[ -n "${E2E_LAB_PORTAL:-}" ]]; then
  "$here/pki.sh" root "$pki" portal "/O=Example Hotspot/CN=login.portal.test"
fi
if [[ -n "${E2E_LAB_BLOCK_PAGE:-}" ]]; then
  "$here/pki.sh" root "$pki" block-page "/O=Example DNS Filter/CN=blocked.filter.test"
fi
if [[ -n "${E2E_LAB_NO_INTERMEDIATE:-}" ]]; then
  mkdir -p "$work/pki-files"
  "$here/pki.sh" intermediate "$pki" issuing-ca "/C=NL/O=Reachmark Test/CN=$domain Issuing CA"
  "$here/pki.sh" der "$pki" issuing-ca
  cp "$pki/issuing-ca.der" "$work/pki-files/issuing-ca.crt"
fi
if [[ -n "${E2E_LAB_BIG_KEYS:-}" ]]; then
  PKI_KEY_ALG=rsa:4096 "$here/pki.sh" intermediate "$pki" big-issuer "/C=NL/O=Reachmark Test/CN=$domain RSA Issuing CA"
fi
for k in app pairing remote2 api weba webb; do
  host="${web[$k]}"
  name="$(lab_value "$host" "${E2E_LAB_CERT_NAME:-}")"
  if [[ -n "${E2E_LAB_PORTAL:-}" ]]; then
    cp "$pki/portal.crt" "$pki/$host.crt"
    cp "$pki/portal.key" "$pki/$host.key"
  elif [[ "${E2E_LAB_WEB_ROOT:-}" == inspection ]]; then
    PKI_ISSUER=inspection "$here/pki.sh" issue "$pki" "$host" "$host"
  elif [[ "$k" == webb && -n "${E2E_WEB_B_ISSUER_ORG:-}" ]]; then
    "$here/pki.sh" intermediate "$pki" webb-issuer "/C=CH/O=$E2E_WEB_B_ISSUER_ORG/CN=$E2E_WEB_B_ISSUER_ORG Issuing CA"
    PKI_ISSUER=webb-issuer "$here/pki.sh" issue "$pki" "$host" "$host"
  elif lab_listed "$host" "${E2E_LAB_NO_INTERMEDIATE:-}"; then
    env "${cert_dates[@]}" PKI_ISSUER=issuing-ca PKI_SEND_CHAIN=0 PKI_AIA="http://$pki_host/issuing-ca.crt" \
      "$here/pki.sh" issue "$pki" "$host" "$host"
  elif lab_listed "$host" "${E2E_LAB_BIG_KEYS:-}"; then
    env "${cert_dates[@]}" PKI_ISSUER=big-issuer PKI_KEY_ALG=rsa:4096 "$here/pki.sh" issue "$pki" "$host" "$host"
  elif lab_listed "$host" "${E2E_LAB_EXPIRED:-}"; then
    env "${expired_dates[@]}" "$here/pki.sh" issue "$pki" "$host" "$host"
  else
    env "${cert_dates[@]}" "$here/pki.sh" issue "$pki" "$host" "${name:-$host}"
  fi
done
regions_json=""
for r in $E2E_REGIONS; do
  regions_json+="${regions_json:+,}{\"name\":\"$r\",\"primary\":{\"host\":\"vpn-$r.$domain\",\"port\":1194},\"fallback\":{\"host\":\"vpn-$r.$domain\",\"port\":443}}"
done
[[ -f "$work/cloud/regions.body" ]] || echo "{\"regions\":[$regions_json]}" >"$work/cloud/regions.body"
[[ -f "$work/cloud/myip.body" ]] || printf '"203.0.113.7"' >"$work/cloud/myip.body"
args=(--workdir "$work" --tcp "$broker_addr:443" --tcp "$broker_addr:8883")
[[ -z "${E2E_LAB_NO_INTERMEDIATE:-}" ]] || args+=(--http "$pki_addr:80:$work/pki-files")
[[ -z "${E2E_LAB_BLOCK_PAGE:-}" ]] || args+=(--https "$E2E_LAB_BLOCK_PAGE:443:$pki/block-page.crt:$pki/block-page.key:web")
for k in app pairing remote2 api weba webb; do
  host="${web[$k]}"
  if lab_listed "$host" "${E2E_LAB_TLS_RESET:-}"; then
    lab_server "tls-reset-$k" tls-reset "${addr[$k]}" 443
  elif lab_listed "$host" "${E2E_LAB_TLS_STALL:-}"; then
    lab_server "tls-stall-$k" tls-stall "${addr[$k]}" 443
  else
    role=web; [[ "$k" == app ]] && role=cloud
    args+=(--https "${addr[$k]}:443:$pki/$host.crt:$pki/$host.key:$role")
  fi
done
rm -f "$work/fake_cloud.ready"
setsid "$PYTHON" "$here/fake_cloud.py" "${args[@]}" </dev/null >"$work/fake_cloud.log" 2>&1 &
echo "$!" >"$work/fake_cloud.pid"
echo "$work/fake_cloud.pid" >>"$work/pids"
wait_for 10 test -s "$work/fake_cloud.ready" || { echo "fake cloud did not start:" >&2; cat "$work/fake_cloud.log" >&2; exit 1; }

# --- NTP ------------------------------------------------------------------------------------------
if [[ -n "${E2E_LAB_NTP_OFFSET:-}" ]]; then
  lab_server sntp sntp "$ntp_addr" 123 "$E2E_LAB_NTP_OFFSET"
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
  case "${E2E_LAB_VPN_CERT:-}" in
    "") env "${cert_dates[@]}" "$here/pki.sh" issue "$pki" "vpn-$r" "$host" ;;
    expired) env "${expired_dates[@]}" "$here/pki.sh" issue "$pki" "vpn-$r" "$host" ;;
    *) echo "env-up.sh: unknown E2E_LAB_VPN_CERT=$E2E_LAB_VPN_CERT" >&2; exit 1 ;;
  esac
  for p in udp:1194 tcp:443; do
    proto="${p%%:*}"; port="${p#*:}"
    cp "$pki/vpn-$r.crt" "$pki/vpn-$r-$proto.crt"
    cp "$pki/vpn-$r.key" "$pki/vpn-$r-$proto.key"
    "$here/openvpn-server.sh" config "$pki" "vpn-$r-$proto" "$proto" "$net.2.$i" "$port" reject
    echo "$pki/vpn-$r-$proto.pid" >>"$work/pids"
    if [[ "$proto" == tcp && "${E2E_LAB_VPN_TCP:-}" == cut ]]; then
      lab_server "cut-$r" cut-openvpn "$net.2.$i" "$port"
      continue
    fi
    "$here/openvpn-server.sh" start "$pki" "vpn-$r-$proto"
  done
  i=$((i + 1))
done

# --- the lab's firewall ------------------------------------------------------------------------
if [[ -n "${E2E_LAB_NFT:-}${E2E_LAB_NFT_OUTPUT:-}" ]]; then
  # Last, so that no server's start-up check meets it. The namespace's own firewall, gone with
  # it (env-down.sh deletes the table). A network's firewall sits on the way in: a packet
  # dropped on its way out of this machine fails its send (EPERM) at once, as this computer's
  # own firewall does (E2E_LAB_NFT_OUTPUT), where a network's leaves it unanswered.
  nft -f - <<NFT
table inet reachmark_lab {
  chain input {
    type filter hook input priority 0; policy accept;
    $(tr ';' '\n' <<<"${E2E_LAB_NFT:-}")
  }
  chain output {
    type filter hook output priority 0; policy accept;
    $(tr ';' '\n' <<<"${E2E_LAB_NFT_OUTPUT:-}")
  }
}
NFT
  echo "reachmark_lab" >"$work/nft-table"
fi

if [[ -n "${E2E_LAB_NO_GSO:-}" ]]; then
  ip -d link show lo | grep -o 'gso_max_segs [0-9]*' | cut -d' ' -f2 >"$work/gso-max-segs"
  ip link set dev lo gso_max_segs 1
fi
if [[ -n "${E2E_LAB_PROHIBIT:-}" ]]; then
  # The local table's rule (priority 0, addresses of this machine, all of loopback) moves behind
  # the lab's, so that a route to a loopback address can be prohibited; env-down.sh moves it back.
  ip rule add pref 100 lookup local
  ip rule del pref 0 lookup local
  echo moved >"$work/ip-rules"
  for endpoint in $E2E_LAB_PROHIBIT; do
    IFS=: read -r proto address port <<<"$endpoint"
    ip rule add pref 10 to "$address" ipproto "$proto" dport "$port" prohibit
  done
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

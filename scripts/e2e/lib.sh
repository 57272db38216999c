# Helpers shared by the end-to-end scripts (sourced).

# The system's python3 (only its standard library is used); a version manager's shim in PATH
# would add a second to every start.
if [[ -x /usr/bin/python3 ]]; then PYTHON=/usr/bin/python3; else PYTHON=python3; fi

# wait_for SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; fails after SECONDS.
wait_for() {
  local limit=$(( $1 * 20 )) i; shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# ns_of_its_own KIND: succeeds when some ancestor of this shell lives in another namespace of
# KIND (net, mnt), that is when this shell runs inside one made by unshare.
ns_of_its_own() {
  local kind="$1" mine pid theirs
  mine="$(readlink "/proc/$$/ns/$kind")"
  pid="$(awk '{print $4}' "/proc/$$/stat")"
  while [[ -n "$pid" && "$pid" != 0 ]]; do
    theirs="$(readlink "/proc/$pid/ns/$kind" 2>/dev/null || true)"
    [[ -n "$theirs" && "$theirs" != "$mine" ]] && return 0
    [[ "$pid" == 1 ]] && break
    pid="$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
  done
  return 1
}

# require_private_namespaces: refuses to go on unless this shell runs in private network and
# mount namespaces whose only interfaces are lo (up) and tun devices.
require_private_namespaces() {
  local how="run inside: unshare --net --mount -- bash -c 'ip link set lo up && ...'"
  ns_of_its_own net || { echo "$0: not in a private network namespace; $how" >&2; exit 1; }
  ns_of_its_own mnt || { echo "$0: not in a private mount namespace; $how" >&2; exit 1; }
  local ifname
  for ifname in $(ip -o link show | awk -F': ' '{print $2}'); do
    ifname="${ifname%%@*}"
    [[ "$ifname" == lo || "$ifname" == tun* ]] || { echo "$0: interface $ifname present; $how" >&2; exit 1; }
  done
  ip -o link show lo | grep -q '[<,]UP[,>]' || { echo "$0: lo is down; $how" >&2; exit 1; }
}

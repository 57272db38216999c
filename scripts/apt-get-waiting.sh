# Sourced by the scripts that install or fetch Debian packages. apt_get ARGS... runs apt-get ARGS
# (through sudo when not root, except "source", which writes into the caller's folder) and, when another apt or dpkg holds the package manager's locks,
# waits for it instead of failing: dpkg's own lock through DPkg::Lock::Timeout, the package lists'
# and the download folder's locks (which apt-get does not wait for) by trying again every few
# seconds. The wait is bounded by REACHMARK_APT_LOCK_WAIT seconds (default 600).
apt_get() {
  local sudo="" deadline=$((SECONDS + ${REACHMARK_APT_LOCK_WAIT:-600})) err rc
  [[ $(id -u) -ne 0 && "$1" != source ]] && sudo="sudo"
  err="$(mktemp)"
  while :; do
    rc=0
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout="$((deadline > SECONDS ? deadline - SECONDS : 0))" \
      "$@" 2>"$err" || rc=$?
    if ((rc != 0)) && ((SECONDS < deadline)) && grep -q -e 'Could not get lock' -e 'Unable to lock' "$err"; then
      echo "apt-get: another apt or dpkg holds the package manager's lock; waiting" >&2
      sleep 5
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$rc"
  done
}

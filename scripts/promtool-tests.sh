#!/usr/bin/env bash
# Prometheus' own promtool on what this project ships for Prometheus (run by CTest):
#   promtool-tests.sh metrics SAMPLES_PROGRAM   the expositions of the hand-built runs, written by
#                                               SAMPLES_PROGRAM into a fresh folder, each linted by
#                                               `promtool check metrics` (any remark fails)
#   promtool-tests.sh rules CONTRIB_FOLDER      alerts.yml and fleet.yml checked and their unit
#                                               tests (alerts_test.yml, fleet_test.yml) run;
#                                               prometheus.yml checked
set -euo pipefail

if ! command -v promtool >/dev/null; then
  echo "promtool-tests.sh: promtool not found: install Debian's prometheus (scripts/install-deps.sh --test)" >&2
  exit 1
fi

case "${1:-}" in
  metrics)
    [[ $# -eq 2 ]] || { echo "usage: $0 metrics SAMPLES_PROGRAM" >&2; exit 2; }
    dir=$(mktemp -d "${TMPDIR:-/tmp}/reachmark-promtool-XXXXXX")
    trap 'rm -rf "$dir"' EXIT
    "$2" "$dir"
    failed=0 files=0
    for f in "$dir"/*.prom; do
      files=$((files + 1))
      # promtool prints one line per problem and exits non-zero; a clean exposition gives neither.
      set +e
      remarks=$(promtool check metrics <"$f" 2>&1)
      status=$?
      set -e
      echo "promtool check metrics < $(basename "$f"): exit status $status${remarks:+, remarks:}"
      [[ -n $remarks ]] && sed 's/^/  /' <<<"$remarks"
      if [[ $status -ne 0 || -n $remarks ]]; then failed=1; fi
    done
    [[ $files -gt 0 ]] || { echo "no exposition written" >&2; exit 1; }
    exit $failed
    ;;
  rules)
    [[ $# -eq 2 ]] || { echo "usage: $0 rules CONTRIB_FOLDER" >&2; exit 2; }
    cd "$2"
    promtool check rules alerts.yml fleet.yml
    promtool check config prometheus.yml
    promtool test rules alerts_test.yml fleet_test.yml
    ;;
  *)
    echo "usage: $0 metrics SAMPLES_PROGRAM | rules CONTRIB_FOLDER" >&2
    exit 2
    ;;
esac

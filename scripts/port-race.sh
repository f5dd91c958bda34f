#!/usr/bin/env bash
# Forces the race between a test's port draw and its runtime's bind: runs rounds of concurrent
# copies of a test command with QUOR_TEST_PORTS narrowed to a few ports, then checks that every
# copy passed and that every runtime the copies report listening listened within that range.
# The command runs in the current folder, so run it from where ctest would.
# Usage: scripts/port-race.sh [--ports FIRST-LAST] [--rounds N] [--copies N] -- COMMAND [ARG...]
# Example, from the build folder's tests/bridge:
#   ../../../scripts/port-race.sh --ports 20000-20002 --rounds 5 --copies 3 -- \
#     ./quor_test_bridge_host --gtest_filter=SilentPeer.ACallToAStoppedRuntimeEndsUnavailable
set -euo pipefail
ports="20000-20002"
rounds=5
copies=3
while [ "$#" -gt 0 ]; do
  case "$1" in
    --ports) ports="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --copies) copies="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--ports FIRST-LAST] [--rounds N] [--copies N] -- COMMAND [ARG...]" >&2
       exit 2 ;;
  esac
done
[ "$#" -gt 0 ] || { echo "$0: no command given" >&2; exit 2; }
[[ "$ports" =~ ^([0-9]+)-([0-9]+)$ ]] || { echo "$0: --ports takes FIRST-LAST" >&2; exit 2; }
first=$((10#${BASH_REMATCH[1]}))
last=$((10#${BASH_REMATCH[2]}))

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
passed=0
failed=0
for round in $(seq 1 "$rounds"); do
  pids=()
  for copy in $(seq 1 "$copies"); do
    QUOR_TEST_PORTS="$ports" "$@" >"$logs/$round-$copy.log" 2>&1 &
    pids+=("$!")
  done
  for copy in $(seq 1 "$copies"); do
    log="$logs/$round-$copy.log"
    status=0
    wait "${pids[$((copy - 1))]}" || status=$?
    # What the harness and the README test print once their own runtime holds its port.
    listened="$(grep -oE 'quor_runtime pid [0-9]+ listens on 127\.0\.0\.1:[0-9]+' "$log" |
      sed 's/.*://' | paste -sd ' ' || true)"
    redrawn="$(grep -c 'was taken before' "$log" || true)"
    outside=""
    for port in $listened; do
      if ((port < first || port > last)); then outside+="$port "; fi
    done
    if [ "$status" -eq 0 ] && [ -n "$listened" ] && [ -z "$outside" ]; then
      passed=$((passed + 1))
      verdict="passed"
    else
      failed=$((failed + 1))
      verdict="FAILED (exit $status${outside:+, listened outside $ports: $outside})"
    fi
    echo "round $round copy $copy: $verdict; listened on ${listened:-nothing}; ports lost to" \
      "another test and drawn again: $redrawn"
    if [ "$verdict" != "passed" ]; then sed 's/^/    /' "$log"; fi
  done
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# The services under src/services stand in one order (src/services/README.md): a file of one
# service includes only lower services' headers, plus any service's <service>_state.h (records
# and registries, no operations); common, at the bottom, includes no other service at all.
# Prints every include that points up the order, and every folder the order does not place, and
# fails when there is any.
set -euo pipefail
services="${1:-$(cd "$(dirname "$0")/../src/services" && pwd)}"

order=(common identity control_plane payload_transfer capability admission execution policy
  hub_link invocation interop stream mission federation voice observe state_sync admin)

unplaced=""
for dir in "$services"/*/; do
  name="$(basename "$dir")"
  case " ${order[*]} " in
    *" $name "*) ;;
    *) unplaced+="src/services/$name is not placed in the service order"$'\n' ;;
  esac
done

up="$(cd "$services" && grep -rnE --include='*.h' --include='*.cpp' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"services/[a-z_]+/' -- */ |
  awk -v order="${order[*]}" '
    BEGIN { n = split(order, o, " "); for (i = 1; i <= n; i++) rank[o[i]] = i }
    {
      split($0, where, ":"); split(where[1], path, "/"); from = path[1]
      match($0, /"services\/[a-z_]+\/[A-Za-z0-9_.]+"/)
      included = substr($0, RSTART + 10, RLENGTH - 11)
      split(included, target, "/"); to = target[1]
      # common is the bottom of the order: it includes no service, not even a state header.
      if (to == from || (from != "common" && target[2] == to "_state.h")) next
      if (!(to in rank)) { print "src/services/" where[1] ":" where[2] " includes services/" included " (an unplaced folder)"; next }
      if (!(from in rank) || rank[to] > rank[from])
        print "src/services/" where[1] ":" where[2] " includes services/" included " (up the order)"
    }' | sort)"

if [ -n "$unplaced$up" ]; then
  printf '%s' "$unplaced"
  [ -z "$up" ] || printf '%s\n' "$up"
  exit 1
fi
echo "service includes follow the order"

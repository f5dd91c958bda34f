#!/usr/bin/env bash
# Runs the README's first-call example against a freshly started runtime, so that the example and
# the output it shows cannot drift from what the runtime does.
# Usage: first_call_test.sh <README.md> <proto folder> <quor_runtime binary>
set -euo pipefail
readme="$1"
proto="$2"
runtime="$3"

# The example relies on Debian's python3-grpcio and python3-protobuf, which only Debian's own
# interpreter sees; another python3 earlier on PATH would not find them.
export PATH="/usr/bin:/bin:$PATH"
# The calls go to loopback only; a proxy from the environment must not take them.
unset http_proxy https_proxy grpc_proxy HTTP_PROXY HTTPS_PROXY

work="$(mktemp -d)"
runtime_pid=""
cleanup() {
  if [ -n "$runtime_pid" ]; then
    kill -TERM "$runtime_pid" 2>/dev/null || true
    wait "$runtime_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$work/runtime.log" ]; then
    echo "--- runtime output:" >&2
    cat "$work/runtime.log" >&2
  fi
  exit 1
}

# The fenced block that follows the line "<!-- first-call: NAME -->".
block() {
  awk -v marker="<!-- first-call: $1 -->" '
    $0 == marker { state = 1; next }
    state == 1 && /^```/ { state = 2; next }
    state == 2 && /^```/ { exit }
    state == 2 { print }' "$readme"
}

block first_call.py >"$work/first_call.py"
block run >"$work/run.sh"
block output >"$work/expected.txt"
for part in first_call.py run.sh expected.txt; do
  [ -s "$work/$part" ] || fail "README.md has no marked block for $part"
done
python3 -c 'import grpc, google.protobuf' 2>/dev/null ||
  fail "python3 cannot import grpc and protobuf: run scripts/install-deps.sh"

# The run block works from the repository's root: give it the proto folder where it looks.
ln -s "$proto" "$work/proto"

# Ports are drawn from QUOR_TEST_PORTS (FIRST-LAST), by default below the kernel's ephemeral range.
range="${QUOR_TEST_PORTS:-20000-32000}"
[[ "$range" =~ ^([0-9]{1,5})-([0-9]{1,5})$ ]] &&
  first_port=$((10#${BASH_REMATCH[1]})) && last_port=$((10#${BASH_REMATCH[2]})) &&
  ((1 <= first_port && first_port <= last_port && last_port <= 65535)) ||
  fail "QUOR_TEST_PORTS must be FIRST-LAST with 1 <= FIRST <= LAST <= 65535, not '$range'"

# A port that nothing listens on now. The probe binds as the runtime's listener does
# (SO_REUSEADDR): connections of an earlier runtime still closing there do not keep it.
free_port() {
  python3 - "$first_port" "$last_port" <<'PY'
import random, socket, sys
first, last = int(sys.argv[1]), int(sys.argv[2])
for _ in range(200):
    port = random.randint(first, last)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
PY
}

# Whether process $1 holds the socket listening on TCP port $2: the kernel's tables give the
# listening socket's inode, and the process's descriptors name the inodes it holds. Whatever else
# may listen on the port never passes for the runtime started here.
owns_listener() {
  local pid="$1" hex inode fd
  hex="$(printf '%04X' "$2")"
  for inode in $(awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    "/proc/$pid/net/tcp" "/proc/$pid/net/tcp6" 2>/dev/null); do
    for fd in "/proc/$pid/fd/"*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
    done
  done
  return 1
}

# Another process may take the drawn port between the probe and the bind: then the runtime exits
# and is started again on a newly drawn port.
starts=5
port=""
for attempt in $(seq 1 "$starts"); do
  candidate="$(free_port)"
  [ -n "$candidate" ] || fail "no free loopback port in $first_port-$last_port"
  mkdir -p "$work/state-$attempt"
  QUOR_BIND="127.0.0.1:$candidate" QUOR_ENFORCE_MTLS=false \
    QUOR_AUDIT_WAL_DIR="$work/state-$attempt/wal" \
    QUOR_PAYLOAD_STORE_DIR="$work/state-$attempt/payloads" \
    QUOR_ABILITY_INSTALL_ROOT="$work/state-$attempt/installs" \
    "$runtime" >"$work/runtime.log" 2>&1 &
  runtime_pid=$!
  for _ in $(seq 1 600); do
    if ! kill -0 "$runtime_pid" 2>/dev/null; then break; fi
    if owns_listener "$runtime_pid" "$candidate"; then port="$candidate"; break; fi
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill -0 "$runtime_pid" 2>/dev/null &&
    fail "quor_runtime pid $runtime_pid did not listen on 127.0.0.1:$candidate within 60 s"
  wait "$runtime_pid" 2>/dev/null || true
  grep -q "Address already in use" "$work/runtime.log" ||
    fail "quor_runtime pid $runtime_pid exited before listening on 127.0.0.1:$candidate"
  runtime_pid=""
  echo "first call: 127.0.0.1:$candidate was taken before the runtime bound it; starting it again"
done
[ -n "$port" ] || fail "the runtime found its drawn port taken on each of $starts starts"
echo "first call: quor_runtime pid $runtime_pid listens on 127.0.0.1:$port"

(cd "$work" && QUOR_ADDR="127.0.0.1:$port" timeout 120 bash -e run.sh) >"$work/actual.txt" 2>&1 ||
  { cat "$work/actual.txt" >&2; fail "the example failed"; }

# Health says "degraded" instead of "initializing" once the runtime has been up for 30 s, which a
# slow machine may reach before the example's first call.
sed -i '1s/^health: degraded$/health: initializing/' "$work/actual.txt"
if ! diff -u "$work/expected.txt" "$work/actual.txt"; then
  fail "the example's output differs from the README's"
fi
kill -0 "$runtime_pid" 2>/dev/null || fail "the runtime ended during the example"
echo "the README's first call works"

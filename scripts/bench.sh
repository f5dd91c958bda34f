#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: first the micro-benchmarks (Google Benchmark),
# then the whole-stack figure: unary Observe/Health calls per second against quor_runtime, and
# the same load against a bare generic-service echo server, both driven by h2load sending real
# gRPC frames. Prints both rates and their ratio.
#
# Tunables (environment): QUOR_BENCH_BUILD (build folder), QUOR_BENCH_REQUESTS, QUOR_BENCH_CLIENTS,
# QUOR_BENCH_STREAMS (concurrent calls per connection), QUOR_BENCH_THREADS, QUOR_BENCH_ROUNDS,
# QUOR_BENCH_PORT (the runtime's; the echo server takes the next one).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUOR_BENCH_BUILD:-$here/build-bench}"
requests="${QUOR_BENCH_REQUESTS:-200000}"
clients="${QUOR_BENCH_CLIENTS:-16}"
streams="${QUOR_BENCH_STREAMS:-32}"
threads="${QUOR_BENCH_THREADS:-4}"
rounds="${QUOR_BENCH_ROUNDS:-3}"
port="${QUOR_BENCH_PORT:-50551}"
echo_port=$((port + 1))

"$here/scripts/install-deps.sh"
if ! command -v h2load >/dev/null || ! command -v nghttp >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends nghttp2-client
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_BENCH=ON >/dev/null
targets=(quor_runtime)
for src in "$here"/bench/*_bench.cpp; do targets+=("quor_bench_$(basename "$src" _bench.cpp)"); done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

echo "== micro-benchmarks"
for bench in "$build"/bench/quor_bench_*; do
  case "$(basename "$bench")" in
    quor_bench_echo_server) continue ;;
  esac
  echo "-- $(basename "$bench")"
  "$bench"
done

echo "== whole stack: unary /quor.v1.Observe/Health"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# One gRPC frame holding an empty HealthRequest: flag 0, length 0.
printf '\x00\x00\x00\x00\x00' >"$work/health.bin"
grpc_headers=(-H "content-type: application/grpc" -H "te: trailers")

mkdir -m 0700 "$work/state"
QUOR_BIND="127.0.0.1:$port" QUOR_ENFORCE_MTLS=false QUOR_AUDIT_WAL_DIR="$work/state/wal" \
  QUOR_PAYLOAD_STORE_DIR="$work/state/payloads" QUOR_ABILITY_INSTALL_ROOT="$work/state/installs" \
  "$build/src/quor_runtime" >"$work/runtime.log" 2>&1 &
pids+=($!)
"$build/bench/quor_bench_echo_server" "127.0.0.1:$echo_port" >"$work/echo.log" 2>&1 &
pids+=($!)
wait_for_port "$port"
wait_for_port "$echo_port"

# h2load counts HTTP statuses only; make sure the calls really succeed at the gRPC level.
for target in "$port" "$echo_port"; do
  if ! nghttp -v "${grpc_headers[@]}" -d "$work/health.bin" \
    "http://127.0.0.1:$target/quor.v1.Observe/Health" 2>&1 | grep -q "grpc-status: 0"; then
    echo "Observe/Health on port $target did not answer grpc-status 0" >&2
    exit 1
  fi
done

# Prints the request rate of one run.
rate() {
  h2load -n "$requests" -c "$clients" -m "$streams" -t "$threads" -d "$work/health.bin" \
    "${grpc_headers[@]}" "http://127.0.0.1:$1/quor.v1.Observe/Health" >"$work/h2load.out"
  if ! grep -q " 0 failed, 0 errored" "$work/h2load.out"; then
    cat "$work/h2load.out" >&2
    exit 1
  fi
  awk '/^finished in/ { gsub(",", "", $4); print $4 }' "$work/h2load.out"
}

rate "$port" >/dev/null  # warm-up
rate "$echo_port" >/dev/null
best_runtime=0
best_echo=0
for round in $(seq 1 "$rounds"); do
  r=$(rate "$port")
  e=$(rate "$echo_port")
  echo "round $round: runtime $r req/s, bare echo $e req/s"
  best_runtime=$(awk -v a="$best_runtime" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  best_echo=$(awk -v a="$best_echo" -v b="$e" 'BEGIN { print (b > a ? b : a) }')
done
awk -v r="$best_runtime" -v e="$best_echo" 'BEGIN {
  printf "best: runtime %.0f req/s, bare echo %.0f req/s, ratio %.2f (target at least 0.80)\n",
    r, e, r / e }'

#!/usr/bin/env bash
# Installs what is missing, builds quor_runtime alone (no tests, no bridge), and starts it in
# development mode: bound to loopback, TLS off, its audit log and folders under ./.quor-state.
# Ctrl-C stops it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build" --target quor_runtime
state="$here/.quor-state"
mkdir -p -m 0700 "$state"
export QUOR_BIND="${QUOR_BIND:-127.0.0.1:50051}"
export QUOR_ENFORCE_MTLS="${QUOR_ENFORCE_MTLS:-false}"
export QUOR_AUDIT_WAL_DIR="${QUOR_AUDIT_WAL_DIR:-$state/wal}"
export QUOR_PAYLOAD_STORE_DIR="${QUOR_PAYLOAD_STORE_DIR:-$state/payloads}"
export QUOR_ABILITY_INSTALL_ROOT="${QUOR_ABILITY_INSTALL_ROOT:-$state/installs}"
exec "$here/build/src/quor_runtime"

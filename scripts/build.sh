#!/usr/bin/env bash
# Configures and builds into the given folder (default: build) with every core.
# Extra arguments go to CMake's configure step.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$here/build}"
shift || true
cmake -S "$here" -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

#!/usr/bin/env bash
# Configures and builds into the given folder (default: build) with every core.
# Usage: scripts/build.sh [folder] [configure arguments...] [--target NAME...]
# Arguments go to CMake's configure step, except `--target NAME`, which builds only that target
# (and what it needs) instead of everything; it may be given more than once.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$here/build}"
shift || true
configure=()
targets=()
while [ "$#" -gt 0 ]; do
  if [ "$1" = "--target" ]; then
    targets+=(--target "$2")
    shift 2
  else
    configure+=("$1")
    shift
  fi
done
cmake -S "$here" -B "$build_dir" -G Ninja "${configure[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"

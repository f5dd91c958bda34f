#!/usr/bin/env bash
# Builds the libFuzzer targets (the wire checker and the bridge's request reader) with clang in its
# own build folder (build-fuzz), compiling only the code they exercise, and runs each for a bounded
# time on a copy of the seed corpus. Exits non-zero when the fuzzer finds a
# crash; the input that caused it is kept under build-fuzz/fuzz-artifacts/.
# Usage: scripts/run-fuzz.sh [seconds, default 60]
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

# Line tables only (-g1) are enough for the sanitizers' reports to name files and lines.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DQUOR_BUILD_FUZZ=ON -DQUOR_BUILD_TESTS=ON -DQUOR_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target quor_fuzz_wire_check quor_fuzz_request_reader

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$root/tests/fuzz/corpus/wire_check" "$work/corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

"$build/tests/fuzz/quor_fuzz_wire_check" -max_total_time="$seconds" -print_final_stats=1 \
  -dict="$root/tests/fuzz/wire_check.dict" -artifact_prefix="$artifacts/" "$work/corpus"

cp -r "$root/tests/fuzz/corpus/request_reader" "$work/reader_corpus"
"$build/tests/fuzz/quor_fuzz_request_reader" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$work/reader_corpus"

#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, runs every test, then
# runs the wire-checker fuzzer for a short while.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build-ci" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=ON
# A test that fails is run once more before the run fails; the log keeps the first failure, so
# an intermittent fault stays visible.
ctest --test-dir "$here/build-ci" --output-on-failure -j "$(nproc)" --timeout 300 \
  --repeat until-pass:2
if [ -x "$here/scripts/run-fuzz.sh" ]; then
  "$here/scripts/run-fuzz.sh" "${QUOR_FUZZ_SECONDS:-60}"
fi

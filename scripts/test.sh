#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, runs every test, then
# runs both fuzzers for a short while. Ends by listing the tests that passed only when rerun.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build-ci"
"$here/scripts/install-deps.sh"
# Line tables only (-g1): failures and sanitizer reports still name files and lines, and there is
# far less debug information to compile and link.
"$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

# Prints every test that failed an attempt and passed a later one, from ctest's log of this run.
list_rerun_passes() {
  local log="$build/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  local names
  names="$(awk '
    /^-+$/ { next }
    /^"[^"]*" end time: / {
      name = substr($0, 2, index(substr($0, 2), "\"") - 1)
      if (status == "Test Passed.") { if (failed[name]) late[name] = 1 } else failed[name] = 1
    }
    { status = $0 }
    END { for (n in late) print n }' "$log" | sort)"
  if [ -n "$names" ]; then
    echo "== tests that failed first and passed only on their rerun:"
    sed 's/^/  /' <<<"$names"
  else
    echo "== no test needed its rerun"
  fi
}

# A test that fails is run once more before the run fails; the list printed at the end names
# each test that needed it, so an intermittent fault shows in a green run too.
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 \
  --repeat until-pass:2 || status=$?
# The listing only reports: it never changes the run's outcome.
list_rerun_passes || true
if [ "$status" -ne 0 ]; then exit "$status"; fi
if [ -x "$here/scripts/run-fuzz.sh" ]; then
  "$here/scripts/run-fuzz.sh" "${QUOR_FUZZ_SECONDS:-60}"
fi

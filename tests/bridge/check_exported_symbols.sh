#!/bin/sh
# Compares the defined dynamic symbols of the bridge library with the names of its version script.
set -eu
lib="$1"
map="$2"
expected=$(sed -n 's/^ *\(quor_spindrel_[a-z0-9_]*\);$/\1/p' "$map" | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' \
  | sed 's/@.*//' | sort)
count=$(printf '%s\n' "$expected" | grep -c .)
if [ "$count" -ne 48 ]; then
  echo "version script lists $count names, expected 48" >&2
  exit 1
fi
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from the version script:" >&2
  printf '%s\n' "$expected" > /tmp/quor_bridge_expected.$$
  printf '%s\n' "$actual" | diff /tmp/quor_bridge_expected.$$ - >&2 || true
  rm -f /tmp/quor_bridge_expected.$$
  exit 1
fi
echo "48 exported symbols match"

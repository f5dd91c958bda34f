#!/usr/bin/env bash
# Sums the step times of a Ninja build (its .ninja_log) per top-level folder and kind of step
# (compile, link, archive, generate), then lists the slowest links. Only the last run of
# each output counts, so measure on a clean build folder, with the compiler cache off.
# Usage: scripts/build-seconds.sh [build folder, default build]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
log="${1:-$here/build}/.ninja_log"
[ -f "$log" ] || { echo "no $log" >&2; exit 1; }
awk '
  function kind(o) {
    if (o ~ /\.o$/) return "compile"
    if (o ~ /\.a$/) return "archive"
    if (o ~ /\.(cc|h|cpp|desc)$/ || o ~ /CMakeFiles\/[^\/]*$/) return "generate"
    return "link"
  }
  /^#/ { next }
  { last[$4] = ($2 - $1) / 1000.0 }
  END {
    for (o in last) {
      n = split(o, part, "/")
      key = ((n > 1) ? part[1] : "(top)") "\t" kind(o)
      secs[key] += last[o]; steps[key]++; total[kind(o)] += last[o]
      if (kind(o) == "link") links[o] = last[o]
    }
    for (k in secs) {
      split(k, f, "\t")
      printf "%-16s %-9s %5d steps %9.1f s\n", f[1], f[2], steps[k], secs[k] | "sort"
    }
    close("sort")
    for (k in total) printf "all              %-9s %15.1f s\n", k, total[k] | "sort"
    close("sort")
    for (o in links) printf "link %8.1f s  %s\n", links[o], o | "sort -k2 -n -r | head -5"
  }' "$log"

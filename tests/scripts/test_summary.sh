#!/usr/bin/env bash
# What ctest's last run in each build directory did, per suite (ctest label): how many of its
# tests passed, failed and were skipped, and every reason for a skip with how many tests it
# skipped (GoogleTest's line after "Skipped", or a script's last line). Ends with the totals of
# all the runs in one line. Exits with 1 when a test failed.
#
# usage: test_summary.sh BUILD_DIR...
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each test of a ctest log: its name, passed, failed or skipped, and why it was skipped.
outcomes() {
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
                               status = "passed"; why = ""; last = ""; output = 0; next }
    /^Output:$/ { output = 1; next }
    output && /^<end of output>$/ { output = 0; next }
    output && after_skipped { why = $0; after_skipped = 0 }
    output && /: Skipped$/ { after_skipped = 1 }
    output && NF && !/^-+$/ { last = $0 }
    !output && /^Test Failed/ { status = "failed" }
    !output && /Skip (regular expression found|return code)|^Test Skipped/ { status = "skipped" }
    !output && name != "" && / end time: / {
      print name "\t" status "\t" (status == "skipped" ? (why != "" ? why : last) : "")
      name = "" }
  ' "$1"
}

totals=$work/totals
: >"$totals"
for build in "$@"; do
  log=$build/Testing/Temporary/LastTest.log
  [ -f "$log" ] || { echo "== $build: no ctest run to summarize"; continue; }
  # Read before the queries below, which leave a log of their own in its place.
  outcomes "$log" >"$work/outcomes"
  # Each test's label, for every label of the build.
  : >"$work/labels"
  for label in $(ctest --test-dir "$build" --print-labels | sed -n 's/^  //p'); do
    ctest --test-dir "$build" -N -L "^$label\$" | sed -n "s/^ *Test *#[0-9]*: \(.*\)/\1\t$label/p" \
      >>"$work/labels"
  done
  echo "== $build:"
  # Sorted by suite, each suite's line before its reasons, the reasons by how many they skipped.
  awk -F '\t' -v totals="$totals" '
    FNR == NR { label[$1] = $2; next }
    { suite = ($1 in label) ? label[$1] : "(none)"; suites[suite] = 1; count[suite, $2]++
      total[$2]++
      if ($2 == "skipped") reasons[suite SUBSEP $3]++ }
    END {
      for (s in suites)
        printf "%s\t0\t0\t  %-9s %4d passed, %d failed, %d skipped\n", s, s,
          count[s, "passed"], count[s, "failed"], count[s, "skipped"]
      for (key in reasons) {
        split(key, part, SUBSEP)
        printf "%s\t1\t%d\t            %4d skipped: %s\n", part[1], reasons[key], reasons[key],
          part[2]
      }
      printf "%d %d %d\n", total["passed"], total["failed"], total["skipped"] >> totals
    }' "$work/labels" "$work/outcomes" | sort -t "$(printf '\t')" -k1,1 -k2,2n -k3,3nr | cut -f4-
done
awk '{ p += $1; f += $2; s += $3 }
     END { printf "tests: %d passed, %d failed, %d skipped\n", p, f, s; exit f > 0 }' "$totals"

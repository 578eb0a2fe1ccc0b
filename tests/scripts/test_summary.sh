#!/usr/bin/env bash
# What ctest's last run in each build directory did, per suite (ctest label): how many of its
# tests passed, failed and were skipped, and every reason for a skip with how many tests it
# skipped (GoogleTest's line after "Skipped", or a script's last line). Ends with the totals of
# all the runs in one line. Exits with 1 when a test failed. The run's results are read from
# its JUnit file, Testing/junit.xml in the build directory (ctest --output-junit
# Testing/junit.xml, as the test presets write it): ctest's own log tells no skip by exit code.
#
# usage: test_summary.sh BUILD_DIR...
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each test of a JUnit file: its name, passed, failed or skipped, and why it was skipped.
outcomes() {
  awk '
    function text(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    function attribute(line, key,    value) {
      if (!match(line, key "=\"[^\"]*\"")) return ""
      value = substr(line, RSTART + length(key) + 2, RLENGTH - length(key) - 3)
      return text(value)
    }
    /^\t<testcase / {
      name = attribute($0, "name"); status = attribute($0, "status")
      status = status == "run" ? "passed" : status == "fail" ? "failed" : "skipped"
      why = ""; last = ""; after_skipped = 0; next
    }
    /<system-out>/ { output = 1; sub(/.*<system-out>/, "") }
    output && /<\/system-out>/ { sub(/<\/system-out>.*/, ""); output = 0; line_ends_output = 1 }
    output || line_ends_output {
      line = text($0); line_ends_output = 0
      if (after_skipped) { why = line; after_skipped = 0 }
      if (line ~ /: Skipped$/) after_skipped = 1
      if (line ~ /[^ ]/ && line !~ /^-+$/) last = line
      next
    }
    /^\t<\/testcase>/ {
      print name "\t" status "\t" (status == "skipped" ? (why != "" ? why : last) : "")
    }
  ' "$1"
}

totals=$work/totals
: >"$totals"
for build in "$@"; do
  results=$build/Testing/junit.xml
  [ -f "$results" ] || { echo "== $build: no results of a ctest run to summarize"; continue; }
  outcomes "$results" >"$work/outcomes"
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

#!/usr/bin/env bash
# Builds the fuzz targets with the fuzz preset and runs all of them at once, one process each, for
# the given number of seconds (default 60). The committed seeds are copied into a scratch
# directory, so what the fuzzer adds stays there; findings are written there too.
#   fuzz/run.sh [SECONDS] [SCRATCH_DIR]
set -euo pipefail
seconds="${1:-60}"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
scratch="${2:-$(mktemp -d /tmp/quib-fuzz.XXXXXX)}"

# Each target with the longest input worth trying: numbers and lines up to the longest text,
# files a little past the longest line, names well past the longest canonical name.
declare -A max_len=([parse_number]=32766 [read_line]=70000 [canonical_name]=512 [whole_run]=70000)
targets=(parse_number read_line canonical_name whole_run)

cd "$source_dir"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j8 >/dev/null

for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/findings"
  cp "fuzz/corpus/$t/"* "$scratch/$t/corpus/"
done
# A line one character past the longest the channel keeps, made here rather than committed; random
# mutation alone rarely grows a line that long.
long_line="$(head -c 32767 /dev/zero | tr '\0' a)"
printf '%s\r\n' "$long_line" >"$scratch/read_line/corpus/longest_line_and_one"
printf '\014 data.txt +1%s\r\n' "$long_line" >"$scratch/whole_run/corpus/longest_line_and_one"

for t in "${targets[@]}"; do
  "build/fuzz/fuzz/fuzz_$t" "$scratch/$t/corpus" -max_total_time="$seconds" \
    -max_len="${max_len[$t]}" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$scratch/$t/findings/" >"$scratch/$t/log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

printf '%-15s %8s %12s %8s  %s\n' target seconds executions corpus findings
for t in "${targets[@]}"; do
  log="$scratch/$t/log"
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  elapsed="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)"
  corpus="$(find "$scratch/$t/corpus" -type f | wc -l)"
  findings="$(find "$scratch/$t/findings" -type f -printf '%f ' )"
  printf '%-15s %8s %12s %8s  %s\n' "$t" "${elapsed:-?}" "${executions:-?}" "$corpus" \
    "${findings:-none}"
done
echo "logs, corpora and findings: $scratch"

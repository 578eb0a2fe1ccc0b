#!/usr/bin/env bash
# Links the objects of a configured build four ways and times one run of each side by side with
# hyperfine, on a 10-line file in a tmpfs directory (so that fsync costs nothing and start-up is
# what is left): shared C++ run-time, static C++ run-time, fully static, static PIE.
# usage: bench/link_variants.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build/default}
runs=${2:-1000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /dev/shm/quib-link-XXXXXX)
trap 'rm -rf "$work"' EXIT

objects=("$build/app/CMakeFiles/quib.dir/main.cpp.o" "$build/app/libquib_app.a"
  "$build/tool/libquib_tool.a" "$build/services/libquib_services.a" "$build/host/libquib_host.a")
declare -A flags=(
  [shared]=""
  [static-libstdc++]="-static-libstdc++ -static-libgcc"
  [static]="-static"
  [static-pie]="-static-pie"
)
python3 -c "import sys; sys.path.insert(0, '$here'); import compare; compare.make_file('$work/sample', 10)"
commands=()
n=0
for variant in shared static-libstdc++ static static-pie; do
  # shellcheck disable=SC2086
  g++ -O2 ${flags[$variant]} "${objects[@]}" -ltinfo -o "$work/quib-$variant"
  # Short relative names: each variant works on its own copy in the working directory.
  n=$((n + 1))
  cp "$work/sample" "$work/file$n.dat"
  cp "$work/sample" "$work/count$n.dat"
  echo "$variant: $(stat -c %s "$work/quib-$variant") bytes," \
    "$(cd "$work" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "./quib-$variant" \
      "count$n.dat" +10 2>&1 >/dev/null </dev/null | sed -n 's/.*refs: *//p') instructions"
  commands+=("./quib-$variant file$n.dat +10")
done
cc -O2 -o "$work/floor" "$here/floor.c"
cp "$work/sample" "$work/floor.dat"
commands+=("./floor floor.dat 10")
cd "$work"
hyperfine -N --warmup 50 --runs "$runs" --output null "${commands[@]}"

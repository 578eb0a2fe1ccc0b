#!/usr/bin/env bash
# Runs the README's run command as a new user would, twice, on a copy of the sources in a
# directory of the test's own (which also stands in for the command's /tmp), and checks that
# line 8 of the sample grows by 10 each time. Skips (77) when the command would have to install
# Debian packages, which needs root and the network.
set -euo pipefail
source_dir=$1
if ! missing=$(bash "$source_dir/.ci/install-deps" --check tool); then
  echo "skipped: $missing"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$source_dir/tests/scripts/copy_sources.sh" "$source_dir" "$work/src"
command=$(sed -n '/<!-- run-command -->/,/<!-- \/run-command -->/p' "$source_dir/README.md" |
  grep -v '^<!--' | grep -v '^```' | sed "s#/tmp#$work#g")
cd "$work/src"
want=(" 35" " 45")
for i in 0 1; do
  bash -euo pipefail -c "$command" </dev/null >"$work/out.txt" 2>&1 || { cat "$work/out.txt"; exit 1; }
  line8=$(sed -n 8p "$work/userinfo.dat" | tr -d '\r')
  if [ "$line8" != "${want[$i]}" ]; then
    echo "after run $((i + 1)) line 8 is '$line8', not '${want[$i]}'"
    exit 1
  fi
done
echo "README run command ok"

#!/usr/bin/env bash
# Runs the README's run command as a new user would, twice, on a copy of the sources, and checks
# that line 8 of the sample grows by 10 each time. As root, a second user (nobody) then does the
# same on a copy of its own on the same machine: its runs start from the sample, and leave the
# first user's file as it was. Skips (77) when the command would have to install Debian
# packages, which needs root and the network.
set -euo pipefail
source_dir=$1
if ! missing=$(bash "$source_dir/.ci/install-deps" --check tool); then
  echo "skipped: $missing"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
command=$(sed -n '/<!-- run-command -->/,/<!-- \/run-command -->/p' "$source_dir/README.md" |
  grep -v '^<!--' | grep -v '^```')

# The command twice in the clone CLONE, as the user the rest of the arguments run it as.
run_twice_in() {
  local clone=$1 i line8
  shift
  local want=(" 35" " 45")
  for i in 0 1; do
    (cd "$clone" && "$@" bash -euo pipefail -c "$command") </dev/null >"$clone.out" 2>&1 ||
      { cat "$clone.out"; return 1; }
    line8=$(sed -n 8p "$clone/build/sample/userinfo.dat" | tr -d '\r')
    if [ "$line8" != "${want[$i]}" ]; then
      echo "in $clone, after run $((i + 1)) line 8 is '$line8', not '${want[$i]}'"
      return 1
    fi
  done
}

"$source_dir/tests/scripts/copy_sources.sh" "$source_dir" "$work/first"
run_twice_in "$work/first"
if [ "$(id -u)" -ne 0 ]; then
  echo "README run command ok (one user: a second needs root to run as)"
  exit 0
fi
"$source_dir/tests/scripts/copy_sources.sh" "$source_dir" "$work/second"
chown -R nobody:nogroup "$work/second"
run_twice_in "$work/second" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HOME="$work/second"
line8=$(sed -n 8p "$work/first/build/sample/userinfo.dat" | tr -d '\r')
[ "$line8" = " 45" ] || { echo "the second user's runs left the first user's line 8 '$line8'"; exit 1; }
echo "README run command ok, for two users"

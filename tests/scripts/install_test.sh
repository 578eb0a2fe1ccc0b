#!/usr/bin/env bash
# `cmake --install --strip` of a build, as the README gives it, into a staging root: the program
# stripped, the man page, the README with the licence beside it and the sample; then the README's
# uninstall command, run on the manifest the install wrote, leaves no file behind.
#
# usage: install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The prefix is the staging root itself, so that the manifest names the staged files alone.
prefix=$work/root/usr/local
cmake --install "$build_dir" --prefix "$prefix" --strip >"$work/install.txt" ||
  { cat "$work/install.txt"; exit 1; }

for f in bin/quib share/man/man1/quib.1 share/doc/quib/README.md share/doc/quib/LICENSE \
  share/doc/quib/examples/userinfo.dat; do
  test -f "$prefix/$f" || { echo "the install has no $f"; exit 1; }
done
cmp "$source_dir/LICENSE" "$prefix/share/doc/quib/LICENSE"
if readelf -S "$prefix/bin/quib" | grep -q '\.debug_info'; then
  echo "--strip left the debugging information in bin/quib"
  exit 1
fi

uninstall=$(grep -o "\`xargs [^\`]*install_manifest.txt\`" "$source_dir/README.md" | tr -d '`')
[ -n "$uninstall" ] || { echo "the README gives no uninstall command"; exit 1; }
if grep -v "^$work/root/" "$build_dir/install_manifest.txt"; then
  echo "the manifest names files outside the staging root"
  exit 1
fi
bash -euo pipefail -c "${uninstall//build\/tool\/install_manifest.txt/$build_dir/install_manifest.txt}"
left=$(find "$work/root" ! -type d)
[ -z "$left" ] || { echo "the README's uninstall left: $left"; exit 1; }
echo "install ok: stripped, the licence beside the README, and uninstalled by the manifest"

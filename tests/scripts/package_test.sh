#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a temporary root (nothing is installed on the
# machine), checks its files and runs the unpacked quib once on a copy of the sample.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" >/dev/null
deb=$(ls "$work"/out/quib_*.deb)
dpkg-deb -x "$deb" "$work/root"
test -x "$work/root/usr/bin/quib"
test -f "$work/root/usr/share/man/man1/quib.1"
dpkg-deb -f "$deb" Package Version | grep -q '^Package: quib$'
mkdir "$work/run"
cp "$source_dir/examples/userinfo.dat" "$work/run/"
(cd "$work/run" && "$work/root/usr/bin/quib" userinfo.dat +10 </dev/null >/dev/null)
line8=$(sed -n 8p "$work/run/userinfo.dat" | tr -d '\r')
if [ "$line8" != " 35" ]; then
  echo "line 8 is '$line8' after the run, not ' 35'"
  exit 1
fi
echo "package ok: $(basename "$deb")"

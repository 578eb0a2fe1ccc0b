#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a temporary root (nothing is installed on the
# machine), checks its files, runs the man page's example with the unpacked quib and the sample
# the package installs, and, where lintian is installed, checks the package with it.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.txt" 2>&1 ||
  { cat "$work/cpack.txt"; exit 1; }
deb=$(ls "$work"/out/quib_*.deb)
dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/quib
for f in usr/bin/quib usr/share/man/man1/quib.1.gz usr/share/doc/quib/copyright \
  usr/share/doc/quib/changelog.gz usr/share/doc/quib/README.md; do
  test -f "$work/root/$f" || { echo "the package has no /$f"; exit 1; }
done
gzip -t "$work/root/usr/share/man/man1/quib.1.gz"
dpkg-deb -f "$deb" Package | grep -qx quib

mkdir "$work/run"
cp "$doc/examples/userinfo.dat" "$work/run/"
(cd "$work/run" && "$work/root/usr/bin/quib" userinfo.dat +10 </dev/null >/dev/null)
line8=$(sed -n 8p "$work/run/userinfo.dat" | tr -d '\r')
if [ "$line8" != " 35" ]; then
  echo "line 8 is '$line8' after the run, not ' 35'"
  exit 1
fi

if command -v lintian >/dev/null; then
  # Any error fails the test; warnings and notes are shown.
  status=0
  report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
  grep -v 'running with root privileges' <<<"$report" || true
  [ "$status" -eq 0 ] || { echo "lintian reports errors"; exit 1; }
else
  echo "lintian is not installed: the package is not checked with it"
fi
echo "package ok: $(basename "$deb")"

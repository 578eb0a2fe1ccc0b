#!/usr/bin/env bash
# Builds the Debian package from a copy of the sources as Debian does (dpkg-buildpackage and
# debian/, the suite left out: DEB_BUILD_OPTIONS=nocheck), by a packager whose DEBFULLNAME and
# DEBEMAIL are set, unpacks it into a temporary root (nothing is installed on the machine),
# checks what it ships and that its maintainer and changelog are the sources', runs the unpacked
# quib on the sample the package installs and on a missing file, and checks the package with
# lintian, overrides ignored.
#
# usage: package_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$source_dir/tests/scripts/copy_sources.sh" "$source_dir" "$work/quib"
(cd "$work/quib" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck \
  DEBFULLNAME="A Sponsor" DEBEMAIL=sponsor@example.net dpkg-buildpackage -us -uc -b) >"$work/build.txt" 2>&1 || { cat "$work/build.txt"; exit 1; }
deb=$(ls "$work"/quib_*.deb)
dpkg-deb -x "$deb" "$work/root"
doc=usr/share/doc/quib
for f in usr/bin/quib usr/share/man/man1/quib.1.gz $doc/copyright $doc/changelog.gz \
  $doc/README.md.gz $doc/docs/names-and-limits.md.gz $doc/docs/reliability.md.gz \
  $doc/examples/userinfo.dat; do
  test -f "$work/root/$f" || { echo "the package has no /$f"; exit 1; }
done
# The licence is the copyright file; the man page and the plot's tables are not documents.
for f in $doc/LICENSE $doc/docs/quib.1.gz $doc/docs/performance.dat; do
  test ! -e "$work/root/$f" || { echo "the package ships /$f"; exit 1; }
done
maintainer=$(sed -n 's/^Maintainer: //p' "$source_dir/debian/control")
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
  { echo "the package's maintainer is $(dpkg-deb -f "$deb" Maintainer), not $maintainer"; exit 1; }
zcat "$work/root/$doc/changelog.gz" | cmp - "$source_dir/debian/changelog" ||
  { echo "the package's changelog is not debian/changelog"; exit 1; }
# Linked against the shared libraries, which the package depends on.
for library in libc6 libtinfo6; do
  dpkg-deb -f "$deb" Depends | grep -q "\b$library\b" ||
    { echo "the package does not depend on $library: $(dpkg-deb -f "$deb" Depends)"; exit 1; }
done

mkdir "$work/run"
cp "$work/root/usr/share/doc/quib/examples/userinfo.dat" "$work/run/"
(cd "$work/run" && setsid -w "$work/root/usr/bin/quib" userinfo.dat +10 </dev/null >/dev/null)
line8=$(sed -n 8p "$work/run/userinfo.dat" | tr -d '\r')
[ "$line8" = " 35" ] || { echo "line 8 is '$line8' after the run, not ' 35'"; exit 1; }
status=0
(cd "$work/run" && setsid -w "$work/root/usr/bin/quib" missing.dat +10 </dev/null \
  >"$work/failed.txt" 2>"$work/failed-errors.txt") || status=$?
[ "$status" -eq 255 ] || { echo "a run on a missing file ended with $status, not 255"; exit 1; }
grep -q 'File not found in module' "$work/failed.txt" &&
  grep -q '^quib: missing.dat' "$work/failed-errors.txt" ||
  { echo "a run on a missing file reported:"; cat "$work/failed.txt" "$work/failed-errors.txt"; exit 1; }

# Any error or warning fails the test; the rest is shown.
status=0
report=$(lintian --no-override --fail-on error,warning --display-info --pedantic -E "$deb" 2>&1) ||
  status=$?
grep -v 'running with root privileges' <<<"$report" || true
[ "$status" -eq 0 ] || { echo "lintian reports errors or warnings"; exit 1; }
echo "package ok: $(basename "$deb")"

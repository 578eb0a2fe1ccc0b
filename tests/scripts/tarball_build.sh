#!/usr/bin/env bash
# Builds and tests Quib as a Debian packager does: from a `git archive` tarball (no .git), as an
# unprivileged user, the package made by dpkg-buildpackage from debian/ (dpkg-buildflags' flags,
# hardening included; dh_auto_test runs the test suite), then checked by lintian with no
# overrides. The suites that need root for their mounts skip as that user; where the kernel lets
# an unprivileged user make a user namespace, they run again inside one as its root, on tmpfs
# (loop devices and other users are not there). After each, which suites ran and which tests were
# skipped, and why. Run as root; the build runs as nobody.
#
# usage: tests/scripts/tarball_build.sh [COMMIT]   (default HEAD)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(git -C "$source_dir" rev-parse "${1:-HEAD}")
if [ "$(id -u)" -ne 0 ]; then
  echo "tarball_build.sh needs root to run the build as another user" >&2
  exit 1
fi

work=$(mktemp -d /var/tmp/quib-tarball.XXXXXX)
trap 'rm -rf "$work"' EXIT
git -C "$source_dir" archive --format=tar.gz --prefix=quib-1.0/ -o "$work/quib-1.0.tar.gz" \
  "$commit"
chown nobody:nogroup "$work"
chmod 0755 "$work"

as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work" TMPDIR="$work" "$@"
}
root_suites='^(fault|host)$'

as_nobody bash -euo pipefail -c '
    cd "$1"
    tar -xzf quib-1.0.tar.gz
    cd quib-1.0
    DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b
    lintian --no-override --fail-on error,warning ../quib_1.0_*.deb
  ' tarball-build "$work"
build=$work/quib-1.0/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
summary=$work/quib-1.0/tests/scripts/test_summary.sh
echo "== suites run by dh_auto_test as nobody (the package and README tests build the package"
echo "   again and are left to the test workflows):"
as_nobody "$summary" "$build"

namespace=(unshare --user --map-root-user --mount)
if as_nobody "${namespace[@]}" true 2>/dev/null; then
  as_nobody "${namespace[@]}" ctest --test-dir "$build" --output-on-failure \
    --output-junit Testing/junit.xml -j"$(nproc)" -L "$root_suites"
  echo "== suites that need root, run again as root of an unprivileged user namespace:"
  as_nobody "$summary" "$build"
else
  echo "== suites that need root were not run again: this kernel lets no unprivileged user make" \
    "a user namespace"
fi
echo "tarball build of $commit passed"

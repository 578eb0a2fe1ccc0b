#!/usr/bin/env bash
# Builds and tests Quib as a Debian packager does: from a `git archive` tarball (no .git), as an
# unprivileged user, with the compiler and linker flags of dpkg-buildflags (hardening included),
# then builds the package with cpack. Run as root; the build runs as nobody.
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
git -C "$source_dir" archive --format=tar.gz --prefix=quib-1.0.0/ -o "$work/quib-1.0.0.tar.gz" \
  "$commit"
chown nobody:nogroup "$work"
chmod 0755 "$work"

# Debian's flags; CMake does not read CPPFLAGS, so the preprocessor flags join the compiler's.
cppflags=$(dpkg-buildflags --get CPPFLAGS)
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
export LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
echo "CXXFLAGS=$CXXFLAGS"
echo "LDFLAGS=$LDFLAGS"

setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work" TMPDIR="$work" \
  bash -euo pipefail -c '
    cd "$1"
    tar -xzf quib-1.0.0.tar.gz
    cmake -S quib-1.0.0 -B build -G Ninja -DCMAKE_BUILD_TYPE=None
    cmake --build build
    ctest --test-dir build --output-on-failure -j8
    cpack --config build/CPackConfig.cmake -B out
    if command -v lintian >/dev/null; then lintian --fail-on error out/quib_*.deb; fi
  ' tarball-build "$work"
echo "tarball build of $commit passed"

#!/usr/bin/env bash
# Builds and tests Quib as a Debian packager does: from a `git archive` tarball (no .git), as an
# unprivileged user, the package made by dpkg-buildpackage from debian/ (dpkg-buildflags' flags,
# hardening included; dh_auto_test runs the test suite), then checked by lintian with no
# overrides. The suites that need root for their mounts skip as that user; where the kernel lets
# an unprivileged user make a user namespace, they run again inside one as its root, on tmpfs
# (loop devices and other users are not there). Ends with which suites ran and which were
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
cp "$build/Testing/Temporary/LastTest.log" "$work/as-nobody.log"

namespace=(unshare --user --map-root-user --mount)
if as_nobody "${namespace[@]}" true 2>/dev/null; then
  as_nobody "${namespace[@]}" ctest --test-dir "$build" --output-on-failure -j"$(nproc)" \
    -L "$root_suites"
  cp "$build/Testing/Temporary/LastTest.log" "$work/in-namespace.log"
  namespace_problem=""
else
  namespace_problem="this kernel lets no unprivileged user make a user namespace"
fi

# Each test of a ctest log: its name, passed, failed or skipped, and why it was skipped (the
# line after GoogleTest's "Skipped", or a script's last line).
outcomes() {
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
                               status = "passed"; why = ""; last = ""; output = 0; next }
    /^Output:$/ { output = 1; next }
    output && /^<end of output>$/ { output = 0; next }
    output && after_skipped { why = $0; after_skipped = 0 }
    output && /: Skipped$/ { after_skipped = 1 }
    output && NF && !/^-+$/ { last = $0 }
    !output && /^Test Failed/ { status = "failed" }
    !output && /Skip (regular expression found|return code)|^Test Skipped/ { status = "skipped" }
    !output && name != "" && / end time: / {
      print name "\t" status "\t" (status == "skipped" ? (why != "" ? why : last) : "")
      name = "" }
  ' "$1"
}

# Per suite (ctest label): how many of its tests ran, how many were skipped, and why.
summarize() {
  local log=$1 labels=$2 label
  outcomes "$log" >"$log.outcomes"
  for label in $labels; do
    ctest --test-dir "$build" -N -L "^$label\$" | sed -n 's/^ *Test *#[0-9]*: //p' >"$log.$label"
    awk -F '\t' -v label="$label" '
      FNR == NR { member[$0] = 1; next }
      member[$1] { count[$2]++; if ($2 == "skipped") reasons[$3]++ }
      END {
        if (count["passed"] + count["failed"] + count["skipped"] == 0) {
          printf "  %-9s not run\n", label; exit }
        printf "  %-9s %d ran (%d failed), %d skipped\n", label,
          count["passed"] + count["failed"], count["failed"], count["skipped"]
        for (why in reasons) printf "              %4d: %s\n", reasons[why], why
      }' "$log.$label" "$log.outcomes"
  done
}

all_suites=$(ctest --test-dir "$build" --print-labels | sed -n 's/^  //p')
echo "== suites run by dh_auto_test as nobody (the package and README tests build the package"
echo "   again and are left to the test workflows):"
summarize "$work/as-nobody.log" "$all_suites"
if [ -z "$namespace_problem" ]; then
  echo "== suites that need root, run again as root of an unprivileged user namespace:"
  summarize "$work/in-namespace.log" "fault host"
else
  echo "== suites that need root were not run again: $namespace_problem"
fi
echo "tarball build of $commit passed"

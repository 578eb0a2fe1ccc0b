#!/usr/bin/env bash
# Runs the README's run command and test command as a new user would, on a clone of this
# repository in a fresh Debian 12 minbase root: a pristine root made once by debootstrap and
# cached, copied for each run, with /proc, /sys, /dev and /dev/pts bound in. Needs root, debootstrap
# and the network (for debootstrap and the packages .ci/install-deps installs).
#
# usage: tests/scripts/fresh_root.sh [COMMIT]   (default HEAD; the clone checks out that commit)
# QUIB_FRESH_ROOT_CACHE sets where the pristine root is kept (default /var/cache/quib-fresh-root);
# QUIB_FRESH_ROOT_KEEP=1 keeps the run's root for a look afterwards.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(git -C "$source_dir" rev-parse "${1:-HEAD}")
cache=${QUIB_FRESH_ROOT_CACHE:-/var/cache/quib-fresh-root}
pristine=$cache/bookworm-minbase

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_root.sh needs root (debootstrap, chroot and bind mounts)" >&2
  exit 1
fi

if [ ! -f "$pristine/.complete" ]; then
  echo "== making the pristine root in $pristine (once)"
  rm -rf "$pristine"
  mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$pristine" http://deb.debian.org/debian
  touch "$pristine/.complete"
fi

run_root=$(mktemp -d /var/tmp/quib-fresh-root.XXXXXX)
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[$i]}" || true
  done
  if [ "${QUIB_FRESH_ROOT_KEEP:-0}" = 1 ]; then
    echo "== the run's root is kept in $run_root"
  else
    rm -rf --one-file-system "$run_root"
  fi
}
trap cleanup EXIT

echo "== copying the pristine root to $run_root"
cp -a "$pristine/." "$run_root/"
rm -f "$run_root/.complete"
cp /etc/resolv.conf "$run_root/etc/resolv.conf"
# The root a mount point of its own, as on a real machine, so that tests can make their mounts
# private inside it.
mount --bind "$run_root" "$run_root"
mounted+=("$run_root")
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$run_root/$fs"
  mounted+=("$run_root/$fs")
done

# A clone the way a new user gets one: git is not in a minbase root, so the clone is made here
# and copied in, with its origin pointing nowhere.
echo "== cloning $commit"
git clone -q --no-hardlinks "$source_dir" "$run_root/root/quib"
git -C "$run_root/root/quib" checkout -q "$commit"
git -C "$run_root/root/quib" remote remove origin

readme_command() {
  sed -n "/<!-- $1 -->/,/<!-- \/$1 -->/p" "$run_root/root/quib/README.md" | grep -v '^<!--' |
    grep -v '^```'
}

status=0
for which in run-command test-command; do
  command=$(readme_command "$which")
  echo "== $which: $command"
  start=$SECONDS
  if chroot "$run_root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb LANG=C.UTF-8 /bin/bash -euo pipefail -c "cd /root/quib && $command"; then
    echo "== $which passed in $((SECONDS - start)) s"
  else
    echo "== $which FAILED after $((SECONDS - start)) s"
    status=1
  fi
done
exit $status

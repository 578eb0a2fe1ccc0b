#!/usr/bin/env bash
# The network file-system suite: boots a virtual machine whose one kernel serves a directory
# through nfsd and Samba over its own loopback and mounts it as NFS and SMB clients, and runs the
# given quib binary there as several nodes (guest/cases.sh). Prints each case's result and ends
# with "network: N passed, N failed, N skipped"; exits 0 when nothing failed, 1 otherwise, and 77
# (skipped) with the reason when it cannot run here.
#
# usage: tests/network/run.sh QUIB_BINARY
#   QUIB_NETWORK_CASES="concurrent kill"   only these cases (default: every case)
#   QUIB_NETWORK_MOUNTS="nfs3 cifs"        only these mounts (default: every mount)
#   QUIB_NETWORK_CACHE=DIR                 where the guest's image is kept
#                                          (default /var/cache/quib-network-vm)
#   QUIB_NETWORK_SECONDS=N                 the guest's hard time cap (default 2400)
#   QUIB_NETWORK_ACCEL=kvm|tcg             no KVM try and fallback: this accelerator
#   QUIB_NETWORK_SMB_PASSWORD=WORD         the guest's Samba password for root (default quib;
#                                          the guest has no network device)
#   QUIB_NETWORK_LOGS=DIR                  keep the logs there: the consoles, and the guest's
#                                          case logs under guest/ (default: a temporary directory,
#                                          removed)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:?usage: run.sh QUIB_BINARY}
skip() {
  echo "network: skipped: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root (the image's files keep their owners)"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is missing (.ci/install-deps network)"
command -v mke2fs >/dev/null || skip "mke2fs is missing (.ci/install-deps network)"
[ -x "$binary" ] || skip "no quib binary at $binary"

# The image is named by a hash of its recipe, so a changed recipe makes a new one.
recipe_hash=$(sha256sum "$here/image.sh" | cut -c1-16)
cache=${QUIB_NETWORK_CACHE:-/var/cache/quib-network-vm}
image=$cache/bookworm-$recipe_hash
mkdir -p "$cache"
exec 8>"$cache/.lock"
flock 8
if [ ! -f "$image/root.img" ]; then
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is missing (.ci/install-deps network)"
  echo "network: making the guest's image in $image (once per recipe)"
  start=$SECONDS
  timeout 1200 bash "$here/image.sh" "$image"
  echo "network: image made in $((SECONDS - start)) s"
  # Images of other recipes are not used again (a guest running on one keeps its files open).
  find "$cache" -mindepth 1 -maxdepth 1 -name 'bookworm-*' ! -path "$image" -exec rm -rf {} +
fi
flock -u 8

logs=${QUIB_NETWORK_LOGS:-}
work=$(mktemp -d /var/tmp/quib-network.XXXXXX)
trap 'rm -rf "$work"' EXIT
[ -n "$logs" ] || logs=$work
mkdir -p "$logs"

# The run's disk: the binary, the guest's scripts and the selection, read-only in the guest.
mkdir -p "$work/disk"
cp "$binary" "$work/disk/quib"
cp -r "$here/guest" "$work/disk/guest"
# The durable in-place floor the figures measure a run against, where a static build can be made.
cc -O2 -static -o "$work/disk/floor" "$here/../../bench/floor.c" 2>/dev/null || true
{
  printf 'selected_cases=%q\n' "${QUIB_NETWORK_CASES:-}"
  printf 'selected_mounts=%q\n' "${QUIB_NETWORK_MOUNTS:-}"
  printf 'smb_password=%q\n' "${QUIB_NETWORK_SMB_PASSWORD:-quib}"
} >"$work/disk/selection.sh"
mke2fs -q -t ext2 -d "$work/disk" "$work/run.img" 64M

start=$SECONDS
status=0
bash "$here/boot.sh" "$image" "$work/run.img" "$logs" "${QUIB_NETWORK_SECONDS:-2400}" || status=$?
echo "network: the guest ran $((SECONDS - start)) s"

mkdir -p "$logs/guest"
tar -xf "$logs/guest-logs.tar" -C "$logs/guest" 2>/dev/null || true
rm -f "$logs/guest-logs.tar"

passed=$(grep -c '^PASS ' "$logs/results.log" || true)
failed=$(grep -c '^FAIL ' "$logs/results.log" || true)
skipped=$(grep -c '^SKIP ' "$logs/results.log" || true)
if [ "$status" -ne 0 ]; then
  echo "network: the guest did not finish (boot.sh $status); its console's last lines:"
  tail -n 30 "$logs"/console-*.log
  failed=$((failed + 1))
fi
echo "network: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

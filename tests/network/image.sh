#!/usr/bin/env bash
# Makes the guest's root: a Debian 12 root by mmdebstrap with the servers, the clients and the
# tools the cases use, its kernel and initrd taken out of it, and an ext4 image made from that
# directory by `mke2fs -d` (no loop device, no mount). mmdebstrap runs in its root mode here,
# which keeps every file's owner in the directory. The guest's init
# is the one file of this project inside it; everything a run brings (the cases, the binary under
# test) comes on a second disk, so that changing them needs no new image.
#
# usage: image.sh DIR    makes DIR with root.img, vmlinuz and initrd.img in it
# The mirror is given explicitly (mmdebstrap reads none of apt's settings), and so is a proxy
# that the environment names.
set -euo pipefail
out=$1
mirror=${QUIB_NETWORK_MIRROR:-http://deb.debian.org/debian}
packages=(linux-image-amd64 nfs-kernel-server nfs-common samba cifs-utils strace iproute2 kmod
  procps util-linux)

work=$(mktemp -d "$out.work.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT

proxy=()
for variable in http_proxy HTTP_PROXY; do
  if [ -n "${!variable:-}" ]; then
    proxy=(--aptopt="Acquire::http::Proxy \"${!variable}\"")
    break
  fi
done

# The guest's init: mounts what the kernel does not, brings up the loopback (the guest has no
# other network device) and hands over to the run's own script on the second disk. Its output
# and the run's go to the second serial port, which the host reads.
cat >"$work/quib-guest-init" <<'INIT'
#!/bin/bash
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mkdir -p /run/lock
exec >/dev/ttyS1 2>&1
echo "quib-guest: booted"
hostname quibvm
ip link set lo up
mkdir -p /run/quib-run
mount -o ro /dev/vdb /run/quib-run && bash /run/quib-run/guest/main.sh /run/quib-run
echo "quib-guest: done"
sync
echo o >/proc/sysrq-trigger
sleep 60
INIT

mmdebstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" "${proxy[@]}" \
  --customize-hook='copy-in "'"$work"'/quib-guest-init" /usr/local/sbin' \
  --customize-hook='chmod 755 "$1/usr/local/sbin/quib-guest-init"' \
  --customize-hook='echo quibvm >"$1/etc/hostname"' \
  bookworm "$work/root" "$mirror"

mkdir "$work/image"
cp "$work"/root/boot/vmlinuz-* "$work/image/vmlinuz"
cp "$work"/root/boot/initrd.img-* "$work/image/initrd.img"
mke2fs -q -t ext4 -L quibroot -d "$work/root" "$work/image/root.img" 3G
# Whole or not at all: DIR appears with everything in it.
mv -T "$work/image" "$out"

#!/usr/bin/env bash
# Boots the guest once: the cached root (never written: the guest's changes go to a snapshot that
# qemu drops), the run's disk read-only, a third disk that the guest writes its case logs to as a
# tar archive (LOG_DIR/guest-logs.tar), no network device at all. The kernel's console goes to
# console-kvm.log or console-tcg.log, the guest's own output (its second serial port) to results.log, which this script
# follows on standard output until the guest powers off.
#
# With KVM the guest must print its boot marker within QUIB_NETWORK_KVM_BOOT_SECONDS (default
# 30; under TCG it takes about 10): KVM nested inside these machines has been seen to hang in
# early boot, before the kernel's first line (right after the boot loader's "Probing EDD"), so a
# guest that stays silent is stopped and booted again under TCG. QUIB_NETWORK_ACCEL=tcg or kvm forces one.
#
# usage: boot.sh IMAGE_DIR RUN_DISK LOG_DIR SECONDS    exit 0 once the guest said it was done,
# 1 when it powered off without saying so, 124 when SECONDS passed (the guest is stopped then)
set -euo pipefail
image=$1 run_disk=$2 logs=$3 seconds=$4
marker="quib-guest: booted"
cpus=$(nproc)
cpus=$((cpus > 4 ? 4 : cpus))
deadline=$((SECONDS + seconds))

qemu_pid=""
follow_pid=""
stop() {
  if [ -n "$qemu_pid" ]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  if [ -n "$follow_pid" ]; then
    kill "$follow_pid" 2>/dev/null || true
    wait "$follow_pid" 2>/dev/null || true
  fi
  qemu_pid="" follow_pid=""
}
trap stop EXIT

start() {
  local accel=$1 cpu=max
  [ "$accel" = kvm ] && cpu=host
  : >"$logs/console-$accel.log"
  : >"$logs/results.log"
  truncate -s 0 "$logs/guest-logs.tar"
  truncate -s 256M "$logs/guest-logs.tar"
  echo "network: booting the guest under $accel ($cpus CPUs)"
  qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -smp "$cpus" -m 3072 \
    -nic none -display none -monitor none -no-reboot \
    -serial "file:$logs/console-$accel.log" -serial "file:$logs/results.log" \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 init=/usr/local/sbin/quib-guest-init quiet panic=-1" \
    -drive "file=$image/root.img,format=raw,if=virtio,snapshot=on" \
    -drive "file=$run_disk,format=raw,if=virtio,readonly=on" \
    -drive "file=$logs/guest-logs.tar,format=raw,if=virtio" &
  qemu_pid=$!
  tail -n +1 -f "$logs/results.log" --pid "$qemu_pid" &
  follow_pid=$!
}

booted_within() {
  local until=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$until" ]; do
    grep -q "$marker" "$logs/results.log" && return 0
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    sleep 1
  done
  return 1
}

accel=${QUIB_NETWORK_ACCEL:-}
if [ -z "$accel" ]; then
  accel=tcg
  if [ -w /dev/kvm ]; then
    start kvm
    if booted_within "${QUIB_NETWORK_KVM_BOOT_SECONDS:-30}"; then
      accel=kvm
    else
      echo "network: no boot marker under KVM; booting again under TCG"
      stop
    fi
  fi
fi
[ -n "$qemu_pid" ] || start "$accel"

while kill -0 "$qemu_pid" 2>/dev/null; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "network: the guest ran past ${seconds} s; stopped"
    stop
    exit 124
  fi
  sleep 1
done
wait "$qemu_pid" || true
qemu_pid=""
wait "$follow_pid" 2>/dev/null || true
follow_pid=""
grep -q "quib-guest: done" "$logs/results.log"

#!/bin/bash
# The guest's run: the servers, the mounts, then the cases. Each result is one line on standard
# output (the host's results.log): "PASS|FAIL|SKIP CASE MOUNT: what was seen".
# usage: main.sh RUN_DISK_DIR
disk=$1
here=$disk/guest
source "$disk/selection.sh"
source "$here/servers.sh"
source "$here/mounts.sh"
source "$here/cases.sh"

start_nfs
start_samba
wait_out_grace
mount_all
echo "guest: $(uname -r), $(nproc) CPUs; mounts:"
grep -E ' (nfs4?|cifs) ' /proc/mounts | sed 's/^/  /'
run_cases
# The case logs, for the host to keep: a tar archive written straight onto the third disk.
tar -C "$logs" -cf /dev/vdc .

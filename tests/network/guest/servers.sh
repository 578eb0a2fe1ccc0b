# The servers: one directory, /srv/share on the guest's ext4 root, exported by nfsd (NFSv3 with
# rpc.statd and lockd, NFSv4.2) and shared by smbd twice, once with Samba's defaults and once
# with the settings the docs recommend where Quib or other programs on the server write. Every
# server listens on the loopback alone; the guest has no other network device.
# Sourced by main.sh.

share=/srv/share
export_options="rw,sync,no_subtree_check,no_root_squash"
# NFSv4 lease and grace, NFSv3 lock grace: short, and set before nfsd starts.
lease_seconds=10

start_nfs() {
  mkdir -p "$share" /run/rpc_pipefs /var/lib/nfs/v4recovery
  chmod 1777 "$share"
  modprobe nfsd
  modprobe lockd
  mount -t rpc_pipefs sunrpc /run/rpc_pipefs
  mount -t nfsd nfsd /proc/fs/nfsd
  echo "$share 127.0.0.1($export_options)" >/etc/exports
  rpcbind -w
  rpc.statd --no-notify
  sysctl -q fs.nfs.nlm_grace_period="$lease_seconds"
  echo "$lease_seconds" >/proc/fs/nfsd/nfsv4leasetime
  echo "$lease_seconds" >/proc/fs/nfsd/nfsv4gracetime
  exportfs -ra
  rpc.mountd
  rpc.nfsd 8
}

start_samba() {
  mkdir -p /run/samba /var/log/samba
  cat >/etc/samba/smb.conf <<CONF
[global]
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  disable netbios = yes
  smb ports = 445
  log file = /var/log/samba/log.%m
  log level = 1

# Samba's defaults: oplocks = yes, kernel oplocks = no, posix locking = yes,
# kernel share modes = no.
[share]
  path = $share
  read only = no

# The docs' settings for a share that Quib or programs on the server write.
[recommended]
  path = $share
  read only = no
  oplocks = no
CONF
  printf '%s\n%s\n' "$smb_password" "$smb_password" | smbpasswd -s -a root >/dev/null
  smbd -D
}

# The grace periods must pass before NFS clients may open or lock anything.
wait_out_grace() {
  sleep $((lease_seconds + 2))
}

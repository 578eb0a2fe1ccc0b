# The mounts of the shared directory: each a node of its own (the server's path is one too).
# Sourced by main.sh.
#
# name          kind    source                   options                     nodes
mount_table="
server          local   /srv/share               -                           many
nfs3            nfs     127.0.0.1:/srv/share     vers=3                      many
nfs4            nfs     127.0.0.1:/srv/share     vers=4.2                    many
cifs            cifs    //127.0.0.1/share        -                           one
cifs-nocache    cifs    //127.0.0.1/share        cache=none                  one
cifs-nobrl      cifs    //127.0.0.1/share        nobrl                       one
samba-docs      cifs    //127.0.0.1/recommended  -                           many
"
# "one": the mount's locks do not reach the other nodes, so runs there exclude only each other:
# nobrl keeps them on its client, and on the share with Samba's defaults (kernel oplocks = no) a
# client that holds a lease keeps its byte-range locks to itself, as the docs say. Such a mount
# stays out of the cases that need locks to reach other nodes, but must never lose the file.

cifs_credentials="username=root,password=$smb_password"

# The directory a mount shows the share at.
mount_path() {
  if [ "$1" = server ]; then echo /srv/share; else echo "/mnt/$1"; fi
}

mount_all() {
  local name kind source options nodes
  while read -r name kind source options nodes; do
    [ -n "$name" ] && [ "$kind" != local ] || continue
    mkdir -p "/mnt/$name"
    case $kind in
    nfs) mount -t nfs -o "$options" "$source" "/mnt/$name" ;;
    cifs)
      local all=$cifs_credentials
      [ "$options" = - ] || all="$all,$options"
      mount -t cifs -o "$all" "$source" "/mnt/$name"
      ;;
    esac || echo "FAIL mount $name: mount -t $kind $source failed"
  done <<<"$mount_table"
}

# The kind of the mount NAME (local, nfs or cifs).
mount_kind() {
  local name kind rest
  while read -r name kind rest; do
    [ "$name" = "$1" ] && echo "$kind"
  done <<<"$mount_table"
}

# The mounts selected for this run; with "many", only those whose locks reach other nodes.
mounts() {
  local want=${1:-} name kind source options nodes
  while read -r name kind source options nodes; do
    [ -n "$name" ] || continue
    [ -z "$want" ] || [ "$nodes" = "$want" ] || continue
    [ -z "$selected_mounts" ] || [[ " $selected_mounts " == *" $name "* ]] || continue
    echo "$name"
  done <<<"$mount_table"
}

# Sourced by the scripts that install the package: a throwaway Debian
# root to chroot into, made by scripts/release/debian-root, with /proc, /sys, a
# private /dev, and its / a mount point of its own (unshare needs one to
# make private namespaces). The machine's own packages are never touched.
#   enter_root KIND   sets root, makes and mounts it (KIND: bare or systemd)
#   in_root COMMAND   runs COMMAND there, as root, with a clean environment
#   leave_root        unmounts and removes it (also on exit)
#   mount_root ROOT   mounts ROOT on itself, with /proc, /sys and a
#                     private /dev (records the mounts in root_mounts)
#   mount_private_dev ROOT   gives ROOT a /dev of its own
#   debian_mirror     the Debian mirror this machine's apt uses
root=""
root_mounts=()

# The first Debian mirror in this machine's apt sources.
debian_mirror() {
  local mirror
  mirror=$(grep -hoE '^(deb|URIs:)[^#]*https?://[^ ]+' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -oE 'https?://[^ ]+/debian/?$' | head -n 1 || true)
  echo "${mirror:-http://deb.debian.org/debian}"
}

# A tmpfs with the few device nodes a package's scripts and tests use,
# bound from the machine's, a pts instance and a /dev/shm of its own: a
# bind of the machine's /dev would let anything run in the root write
# there.
mount_private_dev() {
  local node
  mount -t tmpfs -o mode=755 tmpfs "$1/dev"
  for node in null zero full random urandom tty; do
    touch "$1/dev/$node" && mount --bind "/dev/$node" "$1/dev/$node"
  done
  mkdir "$1/dev/pts" "$1/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts"
  ln -s pts/ptmx "$1/dev/ptmx"
  mount -t tmpfs tmpfs "$1/dev/shm"
  ln -s /proc/self/fd "$1/dev/fd"
  ln -s /proc/self/fd/0 "$1/dev/stdin"
  ln -s /proc/self/fd/1 "$1/dev/stdout"
  ln -s /proc/self/fd/2 "$1/dev/stderr"
}

mount_root() {
  mount --bind "$1" "$1"
  root_mounts+=("$1")
  mount -t proc proc "$1/proc"
  root_mounts+=("$1/proc")
  mount_private_dev "$1"
  root_mounts+=("$1/dev")
  mount --rbind /sys "$1/sys"
  mount --make-rslave "$1/sys"
  root_mounts+=("$1/sys")
}

enter_root() {
  root=$(mktemp -d /tmp/zizirive-root.XXXXXX)
  bash scripts/release/debian-root "$root" "$1"
  mount_root "$root"
}

in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

leave_root() {
  local m
  for ((m = ${#root_mounts[@]} - 1; m >= 0; m--)); do umount -l "${root_mounts[m]}" 2>/dev/null || true; done
  root_mounts=()
  [[ -n $root ]] && rm -rf --one-file-system "$root"
  root=""
}

# Sourced by the scripts that install the package: a throwaway Debian
# root to chroot into, made by scripts/debian-root, with /proc, /dev and
# /sys, and its / a mount point of its own (unshare needs one to make
# private namespaces). The machine's own packages are never touched.
#   enter_root KIND   sets root, makes and mounts it (KIND: bare or systemd)
#   in_root COMMAND   runs COMMAND there, as root, with a clean environment
#   leave_root        unmounts and removes it (also on exit)
root=""
root_mounts=()

enter_root() {
  root=$(mktemp -d /tmp/zizirive-root.XXXXXX)
  bash scripts/debian-root "$root" "$1"
  local m
  for m in "$root" "$root/proc" "$root/dev" "$root/sys"; do
    case $m in
      "$root") mount --bind "$root" "$root" ;;
      "$root/proc") mount -t proc proc "$m" ;;
      *) mount --rbind "${m#"$root"}" "$m" && mount --make-rslave "$m" ;;
    esac
    root_mounts+=("$m")
  done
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

# shellcheck shell=bash
# Sourced by the scripts: what several of them do, written once.
#   need_namespaces NAME   exits with the reason when private namespaces
#                          cannot be made here
#   in_sandbox COMMAND...  runs COMMAND in private namespaces, /var a tmpfs
#   copy_tree DEST [GIT-LS-FILES-OPTION...]
#                          copies the files that git tracks into DEST

# The demo, the tests and the comparisons need root with CAP_SYS_ADMIN and
# a real root mount. In a chroot whose / is no mount point, unshare cannot
# make / private: say so once, plainly, rather than fail in every scenario.
need_namespaces() {
  local why
  if ! why=$(unshare --mount --propagation private true 2>&1); then
    echo "$1: cannot make private namespaces here ($why): it needs root with CAP_SYS_ADMIN and a real root mount, not a chroot whose / is no mount point" >&2
    exit 1
  fi
}

# COMMAND as pid 1 of private IPC, mount and pid namespaces, with a /proc of
# its own and a tmpfs on /var: the machine's IPC objects and its anchor are
# never seen nor touched, and nothing outlives it.
in_sandbox() {
  unshare --ipc --mount --pid --fork --kill-child --mount-proc --propagation private \
    bash -c 'mount -t tmpfs tmpfs /var && exec "$@"' sandbox "$@"
}

# The working tree as git lists it (with --others: the untracked files it
# does not ignore, too), copied into DEST, which must exist.
copy_tree() {
  local dest=$1
  shift
  git ls-files -z --cached "$@" | tar --null -T - -cf - | tar -xf - -C "$dest"
}

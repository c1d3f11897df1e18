# Sourced by the scripts whose work needs private namespaces (the demo and
# the tests): they need root with CAP_SYS_ADMIN and a real root mount. In a
# chroot whose / is no mount point, unshare cannot make / private: say so
# once, plainly, rather than fail in every scenario.
#   need_namespaces NAME
need_namespaces() {
  local why
  if ! why=$(unshare --mount --propagation private true 2>&1); then
    echo "$1: cannot make private namespaces here ($why): it needs root with CAP_SYS_ADMIN and a real root mount, not a chroot whose / is no mount point" >&2
    exit 1
  fi
}

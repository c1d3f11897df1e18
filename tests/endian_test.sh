#!/usr/bin/env bash
# Both commands and the simulator of another architecture, run through
# RUNNER (qemu-user), on the same crashed daemon as this machine's native
# build: what each command prints, its exit status and the kernel objects
# left must be the same. Each build gets fresh IPC and pid namespaces on
# one private /var, so both see the same keys and the same ids.
#   endian_test.sh NATIVE_BUILD OTHER_BUILD RUNNER
# Needs root.
set -euo pipefail
native=$(realpath "$1") other=$(realpath "$2") runner=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The crash, the inventory, the cleanup in each mode and the inventory
# after: each step's output and exit status, then the objects left, by
# key, id, mode and size (times and pids vary from run to run).
cat >"$work/run.sh" <<'RUN'
set -u
build=$1 run=$2
step() { echo "\$ ${*#"$build/"}"; $run "$@"; echo "(exit status $?)"; }
ipc_state() {
  echo "objects left:"
  awk 'FNR > 1 { print FILENAME, $1, $2, $3, $4 }' /proc/sysvipc/msg /proc/sysvipc/sem /proc/sysvipc/shm
}
$run "$build/tools/clientd-sim" crash --fixed --requester --gone 2 --gone-without-queue 1 --live 2 --mode 640 >/dev/null
step "$build/tools/clientd-sim" status
step "$build/zizirive-status" --json
step "$build/zizirive-status" --prometheus
step "$build/zizirive" -v
step "$build/zizirive-status"
ipc_state
$run "$build/tools/clientd-sim" end >/dev/null
step "$build/zizirive" -d
step "$build/zizirive-status" --json
ipc_state
RUN

# Pids differ between runs (qemu-user starts a thread in each process it
# runs, which takes a pid), and with them the client queues' keys: each is
# written as the n-th pid met, or the queue key of the n-th client; the
# namespace inodes differ too, and the width of a pid column.
normalise() {
  awk '
    function pid(n) { if (!(n in pids)) pids[n] = "PID" ++count; return pids[n] }
    {
      line = $0
      out = ""
      while (match(line, /("pid": |[Pp]id:>>|pid |^[0-9]+ +)[0-9]+/)) {
        head = substr(line, RSTART, RLENGTH)
        before = substr(line, 1, RSTART - 1)
        line = substr(line, RSTART + RLENGTH)
        match(head, /[0-9]+$/)
        number = pid(substr(head, RSTART, RLENGTH))
        out = out before substr(head, 1, RSTART - 1) number
        if (match(line, /^, "state": "[a-z-]+", "errno": [a-z0-9]+, "queue": \{"key": -?[0-9]+/)) {
          head = substr(line, 1, RLENGTH)
          match(head, /-?[0-9]+$/)
          keys[substr(head, RSTART, RLENGTH)] = "KEY-" number
        }
      }
      line = out line
      if ($1 == "/proc/sysvipc/msg" && ($2 in keys)) sub(/ -?[0-9]+ /, " " keys[$2] " ", line)
      while (match(line, /"key": -?[0-9]+/)) {
        head = substr(line, RSTART, RLENGTH)
        number = substr(head, 8)
        printf "%s", substr(line, 1, RSTART - 1) "\"key\": " ((number in keys) ? keys[number] : number)
        line = substr(line, RSTART + RLENGTH)
      }
      print line
    }' | sed -E 's/"(ipc|mnt|pid)": [0-9]+/"\1": INODE/g; s/  +/ /g'
}

unshare --mount --propagation private bash -euc '
  mount -t tmpfs tmpfs /var
  for side in native other; do
    if [[ $side == native ]]; then build=$1 run=""; else build=$2 run=$3; fi
    unshare --ipc --pid --fork --mount --mount-proc bash "$4/run.sh" "$build" "$run" >"$4/$side.raw" 2>&1
  done' endian "$native" "$other" "$runner" "$work"
normalise <"$work/native.raw" >"$work/native"
normalise <"$work/other.raw" >"$work/other"
# qemu-user passes no nsfs ioctl (NS_GET_USERNS fails with ENOSYS), so the
# report cannot tell in which user namespace the caller's capabilities
# count, and says they are unknown. That is what it must say, and only
# that is set aside: yes from the native build, unknown from the emulated.
sed -i -E 's/"cap_ipc_owner": true, "cap_sys_admin": true/CAPABILITIES/; s/CAP_IPC_OWNER yes, CAP_SYS_ADMIN yes/CAPABILITIES/' "$work/native"
set_aside=$(grep -cE '"cap_ipc_owner": null, "cap_sys_admin": null|CAP_IPC_OWNER unknown, CAP_SYS_ADMIN unknown' "$work/other" || true)
sed -i -E 's/"cap_ipc_owner": null, "cap_sys_admin": null/CAPABILITIES/; s/CAP_IPC_OWNER unknown, CAP_SYS_ADMIN unknown/CAPABILITIES/' "$work/other"
((set_aside == 0)) || echo "endian: set aside, $set_aside times: the capabilities the emulated report cannot know (qemu-user has no namespace ioctls) and says are unknown"

failures=0
# The other build really ran, as the other architecture.
arch=$(readelf -h "$other/zizirive" | sed -n 's/^ *Machine: *//p')
echo "endian: $arch binaries run through '$runner' against this machine's"
# Each run read its own table: the pids the simulator wrote are the pids
# the inventory reports (a byte-order fault reads other numbers).
for side in native other; do
  written=$(awk '/^\$ tools\/clientd-sim status/ { on = 1; next } /^\(exit/ { on = 0 } on && /slot/ { for (i = 1; i < NF; i++) if ($i == "pid") print $(i + 1) }' "$work/$side.raw" | sort -n)
  read=$(grep -oE '"pid": [0-9]+' "$work/$side.raw" | head -n 5 | grep -oE '[0-9]+$' | sort -n)
  if [[ -z $written || $written != "$read" ]]; then
    echo "FAILED: the $side build's inventory reports pids $(echo $read) where the simulator wrote $(echo $written)"
    failures=$((failures + 1))
  fi
done
if ! diff -u "$work/native" "$work/other"; then
  echo "FAILED: the builds differ (above: - native, + $arch)"
  failures=$((failures + 1))
fi
grep -q 'Message queue removed' "$work/native" || { echo "FAILED: the scenario removed no queue"; failures=$((failures + 1)); }
((failures == 0)) || exit 1
echo "endian: the same output, exit statuses and objects left, step by step ($(grep -c '^\$ ' "$work/native") steps)"

// The kernel's permission rules for System V IPC objects, applied to the
// caller's credentials, so that zizirive-status can say which of a run's
// calls the kernel would refuse without making any of them.
//
// What the caller sees of owners and groups comes from /proc/sysvipc,
// which shows them in the caller's user namespace: an id that is not
// mapped there shows as the overflow id, and two such ids cannot be told
// apart, nor such an id from the overflow id itself where that is mapped
// too (a rootless container maps 0-65535, 65534 among them). Where that, or anything else, leaves the answer open, the
// answer is Answer::unknown, never a guess. Security modules (SELinux, Smack) may refuse more than these rules do; they
// are not consulted.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "run_rules.h"

namespace ipc_access {

// An object's permission record, as /proc/sysvipc shows it to the caller.
struct Perm {
    uid_t uid;
    gid_t gid;
    uid_t cuid;
    gid_t cgid;
    unsigned mode;  // the low nine bits count
};

inline constexpr std::size_t kMaxGroups = 65536;  // NGROUPS_MAX

// The caller as the kernel weighs it in the IPC namespace it is in.
struct Caller {
    uid_t euid;
    std::size_t group_count;
    uid_t overflow_uid;  // what an unmapped id shows as
    gid_t overflow_gid;
    bool overflow_uid_mapped;  // whether that value is also a real, mapped id (for the caller's own uid)
    bool every_uid_mapped;     // no id shows as the overflow id but that id itself
    bool every_gid_mapped;
    // CAP_IPC_OWNER and CAP_SYS_ADMIN in the user namespace that owns the
    // IPC namespace, counted as the kernel counts them.
    run_rules::Answer ipc_owner;
    run_rules::Answer sys_admin;
    // Last, as only the first group_count of its quarter megabyte are used.
    gid_t groups[kMaxGroups + 1];  // the effective gid, then the supplementary groups
};

// Reads the calling process's credentials; never fails (what cannot be
// read makes the answers that depend on it unknown).
void read_caller(Caller &caller);

// Whether a lookup with permission bits 0666 (msgget, semget, shmget) or a
// read-write shmat is allowed: read and write through the owner, group or
// other bits, whichever class the caller falls in, or CAP_IPC_OWNER.
run_rules::Answer may_use(const Caller &caller, const Perm &perm);

// Whether IPC_RMID is allowed: the caller's effective uid is the object's
// owner or creator, or it has CAP_SYS_ADMIN.
run_rules::Answer may_remove(const Caller &caller, const Perm &perm);

// Whether the caller's effective uid shows as an id of its own user
// namespace (false: it shows as the overflow id).
bool euid_mapped(const Caller &caller);

}  // namespace ipc_access

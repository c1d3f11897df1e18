#include "ipc_access.h"

#include "proc_text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ipc_access {

using run_rules::Answer;
namespace {

Answer any(Answer a, Answer b) {
    if (a == Answer::yes || b == Answer::yes) return Answer::yes;
    if (a == Answer::no && b == Answer::no) return Answer::no;
    return Answer::unknown;
}

unsigned long read_number(const char *path, unsigned long fallback) {
    long long value = 0;
    return proc_text::read_numbers(path, &value, 1) == 1 && value >= 0 ? static_cast<unsigned long>(value) : fallback;
}

// Whether the ids [first, first + count) lie in one of the ranges of a
// uid_map or gid_map (the first column is the id in this namespace). An
// unreadable map counts as mapped: that is the case of the initial
// namespace, the only one without /proc.
bool in_map(const char *path, unsigned long first, unsigned long count) {
    char buffer[4096] = {};
    proc_text::LineReader lines(path, buffer, sizeof buffer);
    if (lines.open_error() != 0) return true;
    const char *at = nullptr;
    const char *end = nullptr;
    while (lines.next(at, end)) {
        long long range[3] = {};  // inside, outside, count
        const std::size_t read = proc_text::take_numbers(at, end, range, 3);
        const auto inside = static_cast<unsigned long long>(range[0]);
        const auto length = static_cast<unsigned long long>(range[2]);
        if (read == 3 && first >= inside && first - inside <= length && count <= length - (first - inside)) return true;
    }
    return false;
}

// What an unmapped id shows as (the overflow id of the sysctl file) and
// whether that is also a mapped id. A map of every id (that of the initial
// namespace) leaves no id unmapped, so the overflow id cannot matter and its
// sysctl file is not read.
template <typename Id>
void read_overflow(const char *map, const char *sysctl, Id &overflow, bool &overflow_mapped, bool &every_mapped) {
    constexpr unsigned long kEveryId = 4294967295UL;  // 0 to 2^32 - 2: (uid_t)-1 is no id
    overflow = 65534;
    every_mapped = overflow_mapped = in_map(map, 0, kEveryId);
    if (every_mapped) return;
    overflow = static_cast<Id>(read_number(sysctl, 65534));
    overflow_mapped = in_map(map, overflow, 1);
}

bool unmapped(unsigned long id, unsigned long overflow, bool overflow_mapped) {
    return id == overflow && !overflow_mapped;
}

// Two ids as /proc/sysvipc and the credentials calls show them. Where an id
// may be unmapped, an id shown as the overflow id is some id of another
// namespace or, where the overflow id is mapped too, maybe that id: two
// such are maybe the same. Any other id is itself.
Answer same_id(unsigned long a, unsigned long b, unsigned long overflow, bool every_mapped) {
    if (!every_mapped && a == overflow && b == overflow) return Answer::unknown;
    return a == b ? Answer::yes : Answer::no;
}

Answer same_uid(const Caller &caller, uid_t a, uid_t b) {
    return same_id(a, b, caller.overflow_uid, caller.every_uid_mapped);
}

Answer in_group(const Caller &caller, gid_t gid) {
    Answer answer = Answer::no;
    for (std::size_t n = 0; n < caller.group_count && answer != Answer::yes; ++n)
        answer = any(answer, same_id(caller.groups[n], gid, caller.overflow_gid, caller.every_gid_mapped));
    return answer;
}

bool effective_caps(std::uint64_t &caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    caps = data[0].effective | (static_cast<std::uint64_t>(data[1].effective) << 32);
    return true;
}

bool same_namespace(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

// How the kernel counts a capability of the caller in the user namespace
// that owns the IPC namespace: in its own namespace, the effective set; in
// a descendant, also everything when the caller's euid owns the descendant
// that is its own namespace's child; elsewhere, nothing.
enum class Reach { own, owner_of_child, descendant, outside, unknown };

Reach reach_of_ipc_namespace(const Caller &caller) {
    const int ipc = open("/proc/self/ns/ipc", O_RDONLY | O_CLOEXEC);
    const int own = open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
    Reach reach = Reach::unknown;
    int at = ipc == -1 ? -1 : ioctl(ipc, NS_GET_USERNS);
    if (at == -1) {
        // EPERM: the owner is not our namespace nor one of its descendants.
        if (ipc != -1 && errno == EPERM) reach = Reach::outside;
    } else if (own != -1 && same_namespace(at, own)) {
        reach = Reach::own;
    } else if (own != -1) {
        // Walk up to the child of our own namespace and ask who owns it.
        for (;;) {
            const int parent = ioctl(at, NS_GET_PARENT);
            if (parent == -1) break;
            if (same_namespace(parent, own)) {
                uid_t owner = 0;
                if (ioctl(at, NS_GET_OWNER_UID, &owner) == 0) {
                    const Answer owns = same_uid(caller, owner, caller.euid);
                    reach = owns == Answer::yes  ? Reach::owner_of_child
                            : owns == Answer::no ? Reach::descendant
                                                 : Reach::unknown;
                }
                close(parent);
                break;
            }
            close(at);
            at = parent;
        }
    }
    if (at != -1) close(at);
    if (ipc != -1) close(ipc);
    if (own != -1) close(own);
    return reach;
}

Answer capability(Reach reach, bool caps_known, std::uint64_t caps, int cap) {
    switch (reach) {
    case Reach::owner_of_child: return Answer::yes;
    case Reach::outside: return Answer::no;
    case Reach::unknown: return Answer::unknown;
    case Reach::own:
    case Reach::descendant:
        if (!caps_known) return Answer::unknown;
        return (caps >> cap & 1U) != 0 ? Answer::yes : Answer::no;
    }
    return Answer::unknown;
}

}  // namespace

void read_caller(Caller &caller) {
    caller.euid = geteuid();
    caller.groups[0] = getegid();
    const int count = getgroups(static_cast<int>(kMaxGroups), caller.groups + 1);
    caller.group_count = 1 + (count > 0 ? static_cast<std::size_t>(count) : 0);
    read_overflow("/proc/self/uid_map", "/proc/sys/kernel/overflowuid", caller.overflow_uid, caller.overflow_uid_mapped,
                  caller.every_uid_mapped);
    bool overflow_gid_mapped = false;  // groups are only ever compared, never shown
    read_overflow("/proc/self/gid_map", "/proc/sys/kernel/overflowgid", caller.overflow_gid, overflow_gid_mapped,
                  caller.every_gid_mapped);
    std::uint64_t caps = 0;
    const bool caps_known = effective_caps(caps);
    const Reach reach = reach_of_ipc_namespace(caller);
    caller.ipc_owner = capability(reach, caps_known, caps, CAP_IPC_OWNER);
    caller.sys_admin = capability(reach, caps_known, caps, CAP_SYS_ADMIN);
}

bool euid_mapped(const Caller &caller) {
    return !unmapped(caller.euid, caller.overflow_uid, caller.overflow_uid_mapped);
}

Answer may_use(const Caller &caller, const Perm &perm) {
    if (caller.ipc_owner == Answer::yes) return Answer::yes;
    constexpr unsigned kReadWrite = 06;
    const Answer owner = any(same_uid(caller, caller.euid, perm.cuid), same_uid(caller, caller.euid, perm.uid));
    const Answer group = any(in_group(caller, perm.cgid), in_group(caller, perm.gid));
    // The class the caller falls in is the first that matches, owner,
    // group, other; each class that may be the one gives its bits.
    bool may_grant = false;
    bool may_refuse = false;
    auto weigh = [&](unsigned bits) { ((kReadWrite & ~bits & 07U) == 0 ? may_grant : may_refuse) = true; };
    if (owner != Answer::no) weigh(perm.mode >> 6);
    if (owner != Answer::yes) {
        if (group != Answer::no) weigh(perm.mode >> 3);
        if (group != Answer::yes) weigh(perm.mode);
    }
    if (!may_refuse) return Answer::yes;
    if (!may_grant && caller.ipc_owner == Answer::no) return Answer::no;
    return Answer::unknown;
}

Answer may_remove(const Caller &caller, const Perm &perm) {
    if (caller.sys_admin == Answer::yes) return Answer::yes;
    return any(any(same_uid(caller, caller.euid, perm.cuid), same_uid(caller, caller.euid, perm.uid)),
               caller.sys_admin);
}

}  // namespace ipc_access

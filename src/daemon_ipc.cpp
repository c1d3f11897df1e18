/*
 * Makes keys from the anchor, then looks up, removes and probes the kernel's objects and pids.
 * Lookups never create an object, and a reserved key never reaches the kernel.
 */
#include "daemon_ipc.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace daemon_ipc {

namespace {
// Every lookup finds an existing object or fails: never IPC_CREAT.
constexpr int kLookupFlags = 0666;
}  // namespace

bool derive_key(int project, key_t &key) {
    // errno is cleared first because -1 is both ftok's failure value and a key an anchor can
    // yield, and only errno tells the two apart.
    errno = 0;
    key = ftok(kAnchorPath, project);
    return key != static_cast<key_t>(-1) || errno == 0;
}

bool reserved_key(key_t key) { return key == IPC_PRIVATE || key == static_cast<key_t>(-1); }

int find_existing(Kind kind, key_t key, std::size_t size) {
    if (reserved_key(key)) {
        errno = kReservedKeyErrno;
        return -1;
    }
    switch (kind) {
    case Kind::semaphore: return semget(key, static_cast<int>(size), kLookupFlags);
    case Kind::segment: return shmget(key, size, kLookupFlags);
    case Kind::queue: return msgget(key, kLookupFlags);
    }
    return -1;
}

int remove_object(Kind kind, int id) {
    switch (kind) {
    case Kind::semaphore: return semctl(id, 0, IPC_RMID);
    case Kind::segment: return shmctl(id, IPC_RMID, nullptr);
    case Kind::queue: {
        msqid_ds scratch{};  // ignored by IPC_RMID
        return msgctl(id, IPC_RMID, &scratch);
    }
    }
    return -1;
}

PidJudgement judge_pid(std::int32_t pid) {
    // A group outside our pid namespace reads as 0, so only -1 is a failure.
    if (getpgid(pid) != -1) return {PidState::live, 0};
    const int err = errno;
    switch (err) {
    case ESRCH: return {PidState::gone, err};
    case EPERM: return {PidState::no_access, err};
    default: return {PidState::unknown, err};
    }
}

}  // namespace daemon_ipc

#include "daemon_ipc.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace daemon_ipc {

namespace {
// Every lookup finds an existing object or fails: never IPC_CREAT.
constexpr int kLookupFlags = 0666;

// How many pid namespaces the NSpid line of a /proc/PID/status file names
// the process in, from that of the /proc mount down to the process's own;
// 0 when the file cannot be read or has no such line. Read as a stream:
// the Groups line before it may be long.
int pid_namespace_depth(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return 0;
    constexpr char kField[] = "NSpid:";
    constexpr std::size_t kFieldLength = sizeof kField - 1;
    constexpr std::size_t kNoMatch = kFieldLength + 1;
    std::size_t matched = 0;  // characters of kField at the start of this line; kNoMatch: not this line
    bool in_word = false;
    int words = 0;
    char buffer[1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t n = 0; n < got; ++n) {
            const char c = buffer[n];
            if (matched == kFieldLength) {
                if (c == '\n') {
                    close(fd);
                    return words;
                }
                const bool blank = c == ' ' || c == '\t';
                if (!blank && !in_word) ++words;
                in_word = !blank;
            } else if (c == '\n') {
                matched = 0;
            } else if (matched < kFieldLength && c == kField[matched]) {
                ++matched;
            } else {
                matched = kNoMatch;
            }
        }
    }
    close(fd);
    return 0;
}
}  // namespace

bool derive_key(const char *path, int project, key_t &key) {
    errno = 0;
    key = ftok(path, project);
    return !ftok_failed(key);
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

TableCreator judge_table_creator(long creator) {
    if (creator <= 0) return {PidNamespace::other, false};
    if (getpgid(static_cast<pid_t>(creator)) == -1)
        return {errno == ESRCH ? PidNamespace::own : PidNamespace::unknown, false};
    // Alive: in the caller's namespace exactly when /proc, the caller's
    // own, names it in one namespace alone.
    if (pid_namespace_depth("/proc/self/status") != 1) return {PidNamespace::unknown, true};
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/status", creator);
    const int depth = pid_namespace_depth(path);
    return {depth == 1 ? PidNamespace::own : depth > 1 ? PidNamespace::other : PidNamespace::unknown, true};
}

PidJudgement judge_pid(std::int32_t pid, PidNamespace pids) {
    if (!can_be_pid(pid)) return {PidState::not_a_pid, 0};
    if (pids != PidNamespace::own) return {PidState::unjudged, 0};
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

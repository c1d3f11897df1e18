// Preloaded into zizirive by the tests (LD_PRELOAD) to stand in for faults
// that the kernel will not produce on demand. Each is switched on by an
// environment variable that only this library reads:
//
//   ZIZIRIVE_FAULT_GETPGID=PID:ERRNO[,PID:ERRNO...]
//       getpgid(PID) fails with ERRNO: EPERM stands for a client under
//       another security domain, ENOENT and others for kernels and modules
//       that answer so.
//   ZIZIRIVE_FAULT_SLOT_REUSED=NEWPID
//       when getpgid reports a pid gone, the slot holding that pid is given
//       to NEWPID before getpgid returns: the daemon registering a new
//       client in a freed slot while the sweep looks at it.
//   ZIZIRIVE_FAULT_ANCHOR_REMOVED=1
//       the first getpgid call removes the anchor file for real: an
//       administrator or a package upgrade deleting it during the sweep.
//   ZIZIRIVE_FAULT_ANCHOR_REPLACED=PATH
//       the first getpgid call renames PATH over the anchor for real: the
//       anchor made afresh (a new inode, so new keys) while the sweep runs,
//       and the daemon restarted on it.
//   ZIZIRIVE_FAULT_SHMAT=null|ERRNO
//       shmat returns null (errno 0), or fails with ERRNO.
//   ZIZIRIVE_FAULT_KILLED=1
//       the first getpgid call kills the calling process with SIGKILL, as
//       the end of its pid namespace does: a container stopping while
//       zizirive-status --target inspects it.
//   ZIZIRIVE_FAULT_HANG=1
//       the first getpgid call never returns, as a call stuck in the kernel
//       (a process in uninterruptible sleep) would not: zizirive-status
//       --target's inspection that never answers.
//   ZIZIRIVE_FAULT_CLOCK_OFFSET=SECONDS
//       time() answers SECONDS later than the clock: a report taken that
//       long after the objects it shows were made.
//   ZIZIRIVE_FAULT_TABLE_VANISHES=1
//       the second lookup of the process table finds that the daemon has
//       removed it in between (the removal is real).
//   ZIZIRIVE_FAULT_OPENAT2_RACES=COUNT
//       the first COUNT openat2 calls fail with EAGAIN, as the kernel
//       answers a RESOLVE_IN_ROOT lookup of ".." that a rename or a mount
//       elsewhere raced with; on a busy host it happens now and then.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr char kAnchorPath[] = "/var/xarncli/shared";
constexpr int kTableProject = 22;
constexpr int kTableSlots = 1000;

std::int32_t *g_table = nullptr;  // the tool's attach of the process table
int g_table_lookups = 0;

template <typename Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The errno configured for pid in "PID:ERRNO,..." or 0.
int configured_errno(const char *list, pid_t pid) {
    for (const char *p = list; p != nullptr && *p != '\0';) {
        char *end = nullptr;
        const long entry_pid = std::strtol(p, &end, 10);
        if (*end != ':') return 0;
        const long err = std::strtol(end + 1, &end, 10);
        if (entry_pid == pid) return static_cast<int>(err);
        p = *end == ',' ? end + 1 : nullptr;
    }
    return 0;
}

void reuse_slot_of(pid_t gone) {
    const char *value = std::getenv("ZIZIRIVE_FAULT_SLOT_REUSED");
    if (value == nullptr || g_table == nullptr) return;
    for (int i = 0; i < kTableSlots; ++i)
        if (g_table[i] == gone) g_table[i] = static_cast<std::int32_t>(std::atoi(value));
}

}  // namespace

extern "C" pid_t getpgid(pid_t pid) {
    static const auto real = next<pid_t (*)(pid_t)>("getpgid");
    if (const int err = configured_errno(std::getenv("ZIZIRIVE_FAULT_GETPGID"), pid); err != 0) {
        errno = err;
        return -1;
    }
    if (std::getenv("ZIZIRIVE_FAULT_KILLED") != nullptr) kill(getpid(), SIGKILL);
    if (std::getenv("ZIZIRIVE_FAULT_HANG") != nullptr)
        for (;;) pause();
    if (std::getenv("ZIZIRIVE_FAULT_ANCHOR_REMOVED") != nullptr) unlink(kAnchorPath);
    // Once: afterwards PATH no longer exists and the rename fails.
    if (const char *fresh = std::getenv("ZIZIRIVE_FAULT_ANCHOR_REPLACED"); fresh != nullptr)
        rename(fresh, kAnchorPath);
    const pid_t group = real(pid);
    if (group == -1 && errno == ESRCH) {
        reuse_slot_of(pid);
        errno = ESRCH;
    }
    return group;
}

extern "C" void *shmat(int id, const void *address, int flags) {
    static const auto real = next<void *(*)(int, const void *, int)>("shmat");
    if (const char *fault = std::getenv("ZIZIRIVE_FAULT_SHMAT"); fault != nullptr) {
        if (std::strcmp(fault, "null") == 0) {
            errno = 0;
            return nullptr;
        }
        errno = std::atoi(fault);
        return reinterpret_cast<void *>(-1);
    }
    void *at = real(id, address, flags);
    if (at != reinterpret_cast<void *>(-1)) g_table = static_cast<std::int32_t *>(at);
    return at;
}

extern "C" int shmget(key_t key, size_t size, int flags) {
    static const auto real = next<int (*)(key_t, size_t, int)>("shmget");
    if (std::getenv("ZIZIRIVE_FAULT_TABLE_VANISHES") != nullptr && key == ftok(kAnchorPath, kTableProject) &&
        ++g_table_lookups == 2) {
        const int id = real(key, 0, 0);
        if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }
    return real(key, size, flags);
}

// With a 64-bit time_t on a 32-bit machine, the C library's headers name
// time() __time64, which this definition becomes too; its plain "time"
// answers a 32-bit time_t, and read as 64 bits its upper half is garbage.
#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
constexpr char kRealTime[] = "__time64";
#else
constexpr char kRealTime[] = "time";
#endif

extern "C" time_t time(time_t *result) {
    static const auto real = next<time_t (*)(time_t *)>(kRealTime);
    time_t now = real(nullptr);
    if (const char *offset = std::getenv("ZIZIRIVE_FAULT_CLOCK_OFFSET"); offset != nullptr) now += std::atoll(offset);
    if (result != nullptr) *result = now;
    return now;
}

extern "C" long syscall(long number, ...) {
    static const auto real = next<long (*)(long, ...)>("syscall");
    va_list list;
    va_start(list, number);
    long args[6];
    for (long &arg : args) arg = va_arg(list, long);
    va_end(list);
    static int races = 0;
    if (const char *fault = std::getenv("ZIZIRIVE_FAULT_OPENAT2_RACES");
        fault != nullptr && number == SYS_openat2 && races < std::atoi(fault)) {
        ++races;
        errno = EAGAIN;
        return -1;
    }
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

#include "ipc_cleanup.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// Project numbers shared with the Client daemon.
constexpr int kTableProject = 22;
constexpr int kRequesterProject = 11;
constexpr int kClientQueueProject = 255;

// The process table: 1000 pids, 0 marks a free slot; no header, no count.
constexpr std::size_t kTableSlots = 1000;
constexpr std::size_t kTableBytes = kTableSlots * sizeof(std::int32_t);

// Every lookup finds an existing object or fails: never IPC_CREAT.
constexpr int kLookupFlags = 0666;

enum class Kind { semaphore, segment, queue };

// The daemon's resources with fixed keys and no owner process to check,
// removed on every run, in this order, each whatever became of the others.
struct FixedResource {
    const char *name;
    Kind kind;
    int project;
    const char *heading;        // nullptr: none
    const char *not_active;     // the lookup failed, whatever the reason
    const char *removed;
    const char *remove_failed;  // takes errno
};

constexpr FixedResource kFixedResources[] = {
    {"LaunchWait semaphore", Kind::semaphore, 1, "- Clearing LaunchWait semaphore...\n",
     "\t- LaunchWait sempahore not active\n", "\t- Semaphore cleared successfully\n",
     "\t- Error clearing sempahore, errno=>>%d<<\n"},
    {"RequesterWait semaphore", Kind::semaphore, 3, "- Clearing RequesterWait semaphore...\n",
     "\t- RequesterWait semaphore not active\n", "\t- Semaphore cleared successfully\n",
     "\t- Error clearing sempahore, errno=>>%d<<\n"},
    {"StatsFileMap shmem", Kind::segment, 1435, nullptr, "\t- StatsFileMap shmem not active\n",
     "\t- Memory cleared successfully\n", "\t- Error clearing memory, errno=>>%d<<\n"},
    {"SrvrStatsFileMap shmem", Kind::segment, 2006, nullptr, "\t- SrvrStatsFileMap shmem not active\n",
     "\t- Memory cleared successfully\n", "\t- Error clearing memory, errno=>>%d<<\n"},
};

// Size 1 finds a statistics segment of any size; one semaphore, any set.
constexpr std::size_t kFixedLookupSize = 1;

[[gnu::format(printf, 1, 2)]] void trace(const char *format, ...) {
    if (DEBUG == 0) return;
    va_list args;
    va_start(args, format);
    // clang-tidy 14 misreads x86-64's array-typed va_list after va_start.
    std::vprintf(format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
}

void trace_key_failure(const char *what, int err) {
    trace("\t- Error deriving key for %s from %s, errno=>>%d<<\n", what, kAnchorPath, err);
}

// ftok's failure value -1 is also a valid key that another program may own,
// so a failed derivation is reported and no lookup is made with it.
bool resource_key(int project, const char *what, key_t &key) {
    key = ftok(kAnchorPath, project);
    if (key != -1) return true;
    trace_key_failure(what, errno);
    return false;
}

bool client_queue_key(std::int32_t pid, key_t &key) {
    errno = 0;
    key = myftok(kAnchorPath, pid);
    if (key != -1 || errno == 0) return true;
    trace_key_failure("IPC queue", errno);
    return false;
}

// Keys that name no single object of the daemon's. IPC_PRIVATE makes a new
// object at every lookup, create flag or not; -1 is ftok's failure value,
// under which any program whose own ftok failed keeps its objects.
bool reserved_key(key_t key) { return key == IPC_PRIVATE || key == static_cast<key_t>(-1); }

// Set by lookup for a reserved key; no get call ever returns it.
constexpr int kReservedKeyErrno = ENOKEY;

// The id of an existing object, or -1 with errno. size: segment bytes or
// the number of semaphores; queues have none. Every lookup of the tool
// passes here, so no reserved key ever reaches the kernel.
int lookup(Kind kind, key_t key, std::size_t size) {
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

// IPC_RMID on the id that a lookup returned; -1 with errno on failure.
int remove(Kind kind, int id) {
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

void clean_fixed_resource(const FixedResource &resource) {
    if (resource.heading != nullptr) trace("%s", resource.heading);
    key_t key;
    if (!resource_key(resource.project, resource.name, key)) return;
    const int id = lookup(resource.kind, key, kFixedLookupSize);
    if (id == -1) {
        trace("%s", resource.not_active);
        return;
    }
    if (remove(resource.kind, id) == -1)
        trace(resource.remove_failed, errno);
    else
        trace("%s", resource.removed);
}

// The attach lasts until the process exits: nothing is detached explicitly.
bool attach_table() {
    trace("- Getting the shared memory id\n");
    key_t key;
    if (!resource_key(kTableProject, "shared memory table", key)) return false;
    const int id = lookup(Kind::segment, key, kTableBytes);
    if (id == -1) {
        const int err = errno;
        if (err == ENOENT)
            trace("\t- No shared memory table found in memory\n");
        else
            trace("\t- Error accessing shared memory id, errno=>>%d<<\n", err);
        return false;
    }
    trace("\t- Obtained shared memory id, attempting to attach...\n");
    void *table = shmat(id, nullptr, 0);
    const int err = errno;
    pProcessTab = static_cast<std::int32_t *>(table);
    if (table == nullptr || reinterpret_cast<std::intptr_t>(table) == -1) {
        trace("\t- Error attaching to shared memory, errno=>>%d<<\n", err);
        return false;
    }
    return true;
}

constexpr std::uint32_t bitrev32(std::uint32_t value) {
    std::uint32_t reversed = 0;
    for (int bit = 0; bit < 32; ++bit) {
        reversed = (reversed << 1) | (value & 1U);
        value >>= 1;
    }
    return reversed;
}

// The pid whose queue key is the requester queue's for every anchor: its
// reversed bits turn project byte 255 into 11.
constexpr std::int32_t kRequesterPid = 47;
static_assert(((bitrev32(kRequesterPid) >> 24) ^ kClientQueueProject) == kRequesterProject);

// Returns false when the queue's key cannot be derived: the queue may then
// still exist, and the slot is the only record that leads a later run to it.
// Pid 47's key is the requester queue's: that queue is the daemon's own, not
// the gone client's, so it is never looked up, whatever the anchor is now.
bool remove_client_queue(std::int32_t pid) {
    if (pid == kRequesterPid) {
        trace("\t!- Queue key of pid:>>%d<< is the requester queue's key, not looked up\n", pid);
        return true;
    }
    key_t key;
    if (!client_queue_key(pid, key)) return false;
    const int id = lookup(Kind::queue, key, 0);
    if (id == -1) {
        // No lookup under this key will ever be made, so the slot leads
        // nowhere: it is freed like that of any gone client.
        if (errno == kReservedKeyErrno)
            trace("\t!- Queue key of pid:>>%d<< is reserved (key:>>0x%08x<<), not looked up\n", pid,
                  static_cast<unsigned>(key));
        return true;  // a gone client without a queue is normal
    }
    trace("\t- Found IPC queue, attempting cleanup...\n");
    if (remove(Kind::queue, id) == -1)
        trace("\t- Error removing message queue, errno=>>%d<<\n", errno);
    else
        trace("\t- Message queue removed\n");
    return true;
}

// The daemon may have handed the slot to a new client since it was read:
// 0 is written only over the pid that was read, so the new client stays.
void free_slot(std::atomic_ref<std::int32_t> slot, std::int32_t pid) {
    std::int32_t expected = pid;
    if (!slot.compare_exchange_strong(expected, 0))
        trace("\t!- Slot of pid:>>%d<< now holds pid:>>%d<<, left in place\n", pid, expected);
}

void check_client(std::atomic_ref<std::int32_t> slot, std::int32_t pid) {
    // getpgid only tells whether the pid exists; a group outside our pid
    // namespace reads as 0, so only -1 is a failure.
    if (getpgid(pid) != -1) {
        trace("\t- Searching for pid:>>%d<< indicated an active process\n", pid);
        return;
    }
    const int err = errno;
    switch (err) {
    case ESRCH:
        trace("\t- Pid:>>%d<< is no longer active, checking for IPC queues\n", pid);
        if (remove_client_queue(pid)) free_slot(slot, pid);
        break;
    case EPERM:
        trace("\t!- No access to pid:>>%d<<, it may still be active\n", pid);
        trace("\t!- This process should be terminated prior to client restart\n");
        delete_mem = 2;
        break;
    case ENOENT:
        trace("\t- No entry available to remove\n");
        break;
    default:
        trace("\t- Error searching for pid:>>%d<<, errno:>>%d<<\n", pid, err);
        break;
    }
}

// Every slot is visited, to the last one: pids are not kept packed.
void sweep_table() {
    trace("- Cycling through process table...\n");
    for (std::size_t i = 0; i < kTableSlots; ++i) {
        std::atomic_ref<std::int32_t> slot(pProcessTab[i]);
        const std::int32_t pid = slot.load(std::memory_order_relaxed);
        if (pid != 0) check_client(slot, pid);
    }
}

// Looked up afresh by key: a table that the daemon recreated meanwhile is
// the one removed.
void remove_table() {
    if (delete_mem == 1) {
        trace("- Non-destructive mode active, not removing shared memory\n");
        return;
    }
    if (delete_mem == 2) {
        trace("- Active processes detected, not removing shared memory\n");
        return;
    }
    trace("- Checking for shared memory table...\n");
    key_t key;
    if (!resource_key(kTableProject, "shared memory table", key)) return;
    const int id = lookup(Kind::segment, key, kTableBytes);
    if (id == -1) {
        trace("\t- No shared memory table active\n");
        return;
    }
    trace("\t- Shared memory table found, removing...\n");
    if (remove(Kind::segment, id) == -1)
        trace("\t- Error removing shared memory table, errno=>>%d<<\n", errno);
    else
        trace("\t- Shared memory table removed successfully\n");
}

void remove_requester_queue() {
    if (delete_mem != 0) return;
    trace("- Ensuring requester queue has been terminated...\n");
    key_t key;
    if (!resource_key(kRequesterProject, "requester queue", key)) return;
    const int id = lookup(Kind::queue, key, 0);
    if (id == -1) {
        const int err = errno;
        if (err == ENOENT)
            trace("\t- No requester queue handle found in memory\n");
        else
            trace("\t- Getting requester queue handle returned errno:>>%d<<\n", err);
        return;
    }
    if (remove(Kind::queue, id) == -1)
        trace("\t- Error terminating message q, errno=>>%d<<\n", errno);
    else
        trace("\t- Queue terminated successfully\n");
}

}  // namespace

key_t myftok(const char *path, std::int32_t pid) {
    const key_t base = ftok(path, kClientQueueProject);
    if (base == -1) return -1;
    return static_cast<key_t>(static_cast<std::uint32_t>(base) ^ bitrev32(static_cast<std::uint32_t>(pid)));
}

int SharedMemClean() {
    for (const FixedResource &resource : kFixedResources) clean_fixed_resource(resource);
    return 0;
}

int IPCClean() {
    if (attach_table()) {
        sweep_table();
        remove_table();
    }
    remove_requester_queue();
    return 0;
}

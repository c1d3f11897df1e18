/*
 * Carries out a run. SharedMemClean removes the four fixed semaphores and segments. IPCClean
 * attaches the process table, sweeps its slots, removes the table and then the requester queue,
 * each as run_rules decides. Every report goes through trace, which prints only when DEBUG is
 * nonzero, and a failure ends only its own step, never the run. A veto met in the sweep is kept in
 * delete_mem, which remove_table and remove_requester_queue read afterwards, so the sweep must
 * come before both. pProcessTab holds the attached table for the sweep.
 */
#include "ipc_cleanup.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "daemon_ipc.h"
#include "run_rules.h"

namespace {

using daemon_ipc::find_existing;
using daemon_ipc::Kind;
using daemon_ipc::remove_object;
using daemon_ipc::Resource;

// How the fixed-resource stage reports one resource.
struct FixedResourceMessages {
    const Resource &resource;
    const char *heading;        // nullptr: none
    const char *not_active;     // the lookup failed, whatever the reason
    const char *removed;
    const char *remove_failed;  // takes errno
};

// One entry per fixed resource, in the order of run_walk's fixed stage; the two segments print no
// heading of their own.
constexpr FixedResourceMessages kFixedResources[] = {
    {daemon_ipc::kLaunchWait, "- Clearing LaunchWait semaphore...\n", "\t- LaunchWait sempahore not active\n",
     "\t- Semaphore cleared successfully\n", "\t- Error clearing sempahore, errno=>>%d<<\n"},
    {daemon_ipc::kRequesterWait, "- Clearing RequesterWait semaphore...\n", "\t- RequesterWait semaphore not active\n",
     "\t- Semaphore cleared successfully\n", "\t- Error clearing sempahore, errno=>>%d<<\n"},
    {daemon_ipc::kStatsFileMap, nullptr, "\t- StatsFileMap shmem not active\n", "\t- Memory cleared successfully\n",
     "\t- Error clearing memory, errno=>>%d<<\n"},
    {daemon_ipc::kSrvrStatsFileMap, nullptr, "\t- SrvrStatsFileMap shmem not active\n",
     "\t- Memory cleared successfully\n", "\t- Error clearing memory, errno=>>%d<<\n"},
};

// The name of the process table in the trace.
constexpr char kTableName[] = "shared memory table";

[[gnu::format(printf, 1, 2)]] void trace(const char *format, ...) {
    // A run built without DEBUG is silent, since every report below goes through here.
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

// A failed derivation is reported and no lookup is made: ftok's failure
// value -1 is a key that another program may own.
bool resource_key(const Resource &resource, const char *what, key_t &key) {
    if (daemon_ipc::derive_key(resource.project, key)) return true;
    // errno is read as an argument before trace runs, so it is still the one derive_key left.
    trace_key_failure(what, errno);
    return false;
}

bool client_queue_key(std::int32_t pid, key_t &key) {
    // A -1 with errno set is a failure; a -1 with errno 0 is a real key, which queue_step later
    // rejects as reserved.
    key = myftok(kAnchorPath, pid);
    if (!daemon_ipc::ftok_failed(key)) return true;
    trace_key_failure("IPC queue", errno);
    return false;
}

void clean_fixed_resource(const FixedResourceMessages &fixed) {
    const Resource &resource = fixed.resource;
    if (fixed.heading != nullptr) trace("%s", fixed.heading);
    key_t key;
    if (!resource_key(resource, resource.name, key)) return;
    const int id = find_existing(resource.kind, key, resource.lookup_size);
    if (id == -1) {
        trace("%s", fixed.not_active);
        return;
    }
    if (remove_object(resource.kind, id) == -1)
        trace(fixed.remove_failed, errno);
    else
        trace("%s", fixed.removed);
}

// The attach lasts until the process exits: nothing is detached explicitly.
bool attach_table(int &id) {
    trace("- Getting the shared memory id\n");
    key_t key;
    if (!resource_key(daemon_ipc::kProcessTable, kTableName, key)) return false;
    // Asking for 4000 bytes makes a smaller segment under the key fail with EINVAL, traced as an
    // access error, so a short table is never attached or swept.
    id = find_existing(Kind::segment, key, daemon_ipc::kProcessTable.lookup_size);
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
    // errno is taken right after shmat, before any trace can change it.
    const int err = errno;
    pProcessTab = static_cast<std::int32_t *>(table);
    // shmat's failure value is (void *)-1; a null result is refused as well, since no slot could
    // be read through it.
    if (table == nullptr || reinterpret_cast<std::intptr_t>(table) == -1) {
        trace("\t- Error attaching to shared memory, errno=>>%d<<\n", err);
        return false;
    }
    return true;
}

// Returns whether the slot is to be freed.
bool remove_client_queue(std::int32_t pid) {
    // queue_step tests pid 47 before deriving any key. Under base B, pid 47 gives B xor
    // 0xF4000000, whose top byte 255 xor 0xF4 is 11, the requester queue's project.
    key_t key = 0;
    const run_rules::QueueStep step =
        run_rules::queue_step(pid, [pid](key_t &derived) { return client_queue_key(pid, derived); }, key);
    switch (step) {
    case run_rules::QueueStep::requester_key:
        trace("\t!- Queue key of pid:>>%d<< is the requester queue's key, not looked up\n", pid);
        break;
    // client_queue_key has already traced the failure; the slot stays so that a later run can
    // still reach this queue.
    case run_rules::QueueStep::key_unknown: break;
    case run_rules::QueueStep::reserved_key:
        trace("\t!- Queue key of pid:>>%d<< is reserved (key:>>0x%08x<<), not looked up\n", pid,
              static_cast<unsigned>(key));
        break;
    case run_rules::QueueStep::look_up: {
        const int id = find_existing(Kind::queue, key, 0);
        if (id == -1) break;  // a gone client without a queue is normal
        trace("\t- Found IPC queue, attempting cleanup...\n");
        if (remove_object(Kind::queue, id) == -1)
            trace("\t- Error removing message queue, errno=>>%d<<\n", errno);
        else
            trace("\t- Message queue removed\n");
        break;
    }
    }
    return run_rules::frees_slot(step);
}

// The daemon may have handed the slot to a new client since it was read:
// 0 is written only over the pid that was read, so the new client stays.
void free_slot(std::atomic_ref<std::int32_t> slot, std::int32_t pid) {
    // When the exchange fails, expected comes back holding the slot's current value. For example,
    // pid 812 was read and the daemon has since written 940: 940 is traced and stays in the slot.
    std::int32_t expected = pid;
    if (!slot.compare_exchange_strong(expected, 0))
        trace("\t!- Slot of pid:>>%d<< now holds pid:>>%d<<, left in place\n", pid, expected);
}

void trace_verdict(std::int32_t pid, const daemon_ipc::PidJudgement &judged) {
    switch (judged.state) {
    case daemon_ipc::PidState::live: trace("\t- Searching for pid:>>%d<< indicated an active process\n", pid); break;
    case daemon_ipc::PidState::gone: trace("\t- Pid:>>%d<< is no longer active, checking for IPC queues\n", pid); break;
    // An unjudged pid is reported like an EPERM one, because either may still be live.
    case daemon_ipc::PidState::no_access:
    case daemon_ipc::PidState::unjudged:
        trace("\t!- No access to pid:>>%d<<, it may still be active\n", pid);
        trace("\t!- This process should be terminated prior to client restart\n");
        break;
    case daemon_ipc::PidState::unknown:
        // An unknown verdict with err ENOENT is reported as no entry; any other err is printed
        // with its number.
        if (judged.err == ENOENT)
            trace("\t- No entry available to remove\n");
        else
            trace("\t- Error searching for pid:>>%d<<, errno:>>%d<<\n", pid, judged.err);
        break;
    }
}

void check_client(std::atomic_ref<std::int32_t> slot, std::int32_t pid, daemon_ipc::PidNamespace pids) {
    // In a table of another or unknown namespace, each pid comes back unjudged without getpgid
    // being asked, so each occupied slot vetoes.
    const daemon_ipc::PidJudgement judged = daemon_ipc::judge_pid(pid, pids);
    trace_verdict(pid, judged);
    switch (run_rules::slot_treatment(judged.state)) {
    case run_rules::SlotTreatment::keep: break;
    // The veto is remembered for remove_table and remove_requester_queue; the remaining slots are
    // still swept.
    case run_rules::SlotTreatment::veto: delete_mem = run_rules::kActiveProcesses; break;
    case run_rules::SlotTreatment::clean_up:
        // The queue goes before the slot: the slot is the only record that leads a later run to
        // the queue, so it must outlast a step that could not find the key.
        if (remove_client_queue(pid)) free_slot(slot, pid);
        break;
    }
}

// Whose numbers the slots hold, from the table's creator. Outside the
// daemon's pid namespace a live client's pid reads as gone (or as another
// process): no slot is judged there, and each counts as a client that may
// not be inspected.
daemon_ipc::PidNamespace table_pid_namespace(int id) {
    shmid_ds info{};
    // When the table's status cannot be read, whose pids they are stays unknown, so no slot is
    // judged and each vetoes.
    if (shmctl(id, IPC_STAT, &info) == -1) {
        trace("\t!- Error reading the table's creator, errno=>>%d<<, no client is judged\n", errno);
        return daemon_ipc::PidNamespace::unknown;
    }
    // Only the namespace verdict is used here; whether the creator is still alive plays no part.
    const daemon_ipc::PidNamespace pids = daemon_ipc::judge_table_creator(info.shm_cpid).pids;
    switch (pids) {
    case daemon_ipc::PidNamespace::own: break;
    case daemon_ipc::PidNamespace::other:
        trace("\t!- Table was made in another pid namespace (creator pid:>>%d<<), no client is judged\n",
              static_cast<int>(info.shm_cpid));
        break;
    case daemon_ipc::PidNamespace::unknown:
        trace("\t!- Pid namespace of the table's creator pid:>>%d<< is unknown, no client is judged\n",
              static_cast<int>(info.shm_cpid));
        break;
    }
    return pids;
}

// Every slot is visited, to the last one: pids are not kept packed.
void sweep_table(int id) {
    trace("- Cycling through process table...\n");
    // The namespace is judged once for the whole sweep, before any slot is read.
    const daemon_ipc::PidNamespace pids = table_pid_namespace(id);
    for (std::size_t i = 0; i < daemon_ipc::kTableSlots; ++i) {
        std::atomic_ref<std::int32_t> slot(pProcessTab[i]);
        // Each slot is read atomically, because the daemon may write it while the sweep runs;
        // free_slot then compares against this value.
        const std::int32_t pid = slot.load(std::memory_order_relaxed);
        if (pid != 0) check_client(slot, pid, pids);
    }
}

// Reached only once the table was attached. Looked up afresh by key: a
// table that the daemon recreated meanwhile is the one removed.
void remove_table() {
    // removes says no for a default run or after a veto, and delete_mem tells which of the two
    // traces applies.
    if (!run_rules::removes(daemon_ipc::kProcessTable, delete_mem, true)) {
        if (delete_mem == run_rules::kActiveProcesses)
            trace("- Active processes detected, not removing shared memory\n");
        else
            trace("- Non-destructive mode active, not removing shared memory\n");
        return;
    }
    trace("- Checking for shared memory table...\n");
    key_t key;
    if (!resource_key(daemon_ipc::kProcessTable, kTableName, key)) return;
    const int id = find_existing(Kind::segment, key, daemon_ipc::kProcessTable.lookup_size);
    if (id == -1) {
        trace("\t- No shared memory table active\n");
        return;
    }
    trace("\t- Shared memory table found, removing...\n");
    if (remove_object(Kind::segment, id) == -1)
        trace("\t- Error removing shared memory table, errno=>>%d<<\n", errno);
    else
        trace("\t- Shared memory table removed successfully\n");
}

void remove_requester_queue(bool table_attached) {
    // Skipped silently without -d or after a veto. In removes, the attach counts only for the
    // table, never for this queue.
    if (!run_rules::removes(daemon_ipc::kRequesterQueue, delete_mem, table_attached)) return;
    trace("- Ensuring requester queue has been terminated...\n");
    key_t key;
    if (!resource_key(daemon_ipc::kRequesterQueue, daemon_ipc::kRequesterQueue.name, key)) return;
    const int id = find_existing(Kind::queue, key, 0);
    if (id == -1) {
        const int err = errno;
        // ENOENT is the usual case of no queue; any other errno is traced with its number.
        if (err == ENOENT)
            trace("\t- No requester queue handle found in memory\n");
        else
            trace("\t- Getting requester queue handle returned errno:>>%d<<\n", err);
        return;
    }
    if (remove_object(Kind::queue, id) == -1)
        trace("\t- Error terminating message q, errno=>>%d<<\n", errno);
    else
        trace("\t- Queue terminated successfully\n");
}

}  // namespace

// The pid's reversed bits are xored into ftok(path, 255), so two pids never share a key under one
// base. A base that cannot be derived gives -1 with errno set.
key_t myftok(const char *path, std::int32_t pid) {
    key_t base = 0;
    if (!daemon_ipc::derive_key(path, daemon_ipc::kClientQueueProject, base)) return -1;
    return daemon_ipc::client_queue_key(base, pid);
}

int SharedMemClean() {
    // Each resource is tried regardless of how the one before went, and the result is always 0.
    for (const FixedResourceMessages &fixed : kFixedResources) clean_fixed_resource(fixed);
    return 0;
}

int IPCClean() {
    // The sweep and the table's removal need the attach. The requester queue is considered in
    // every case, and comes after them so that a veto met in the sweep counts.
    int id = -1;
    const bool attached = attach_table(id);
    if (attached) {
        sweep_table(id);
        remove_table();
    }
    remove_requester_queue(attached);
    return 0;
}

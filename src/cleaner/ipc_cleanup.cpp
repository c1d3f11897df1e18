#include "ipc_cleanup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "daemon_ipc.h"
#include "run_rules.h"
#include "run_walk.h"

namespace {

using daemon_ipc::find_existing;
using daemon_ipc::Kind;
using daemon_ipc::remove_object;
using daemon_ipc::Resource;
using run_rules::Answer;

// The name of the process table in the trace.
constexpr char kTableName[] = "shared memory table";

// How a run reports each of the six resources that it looks up and
// removes: the four of every run, the table and the requester queue.
struct ResourceMessages {
    const Resource &resource;
    const char *key_name;       // in the line of a key that cannot be derived
    const char *heading;        // nullptr: none
    const char *not_found;      // the lookup failed: ENOENT, or any errno when lookup_failed is nullptr
    const char *lookup_failed;  // takes errno; nullptr: not_found says it
    const char *found;          // nullptr: none
    const char *removed;
    const char *remove_failed;  // takes errno
};

constexpr ResourceMessages kResourceMessages[] = {
    {daemon_ipc::kLaunchWait, daemon_ipc::kLaunchWait.name, "- Clearing LaunchWait semaphore...\n",
     "\t- LaunchWait sempahore not active\n", nullptr, nullptr, "\t- Semaphore cleared successfully\n",
     "\t- Error clearing sempahore, errno=>>%d<<\n"},
    {daemon_ipc::kRequesterWait, daemon_ipc::kRequesterWait.name, "- Clearing RequesterWait semaphore...\n",
     "\t- RequesterWait semaphore not active\n", nullptr, nullptr, "\t- Semaphore cleared successfully\n",
     "\t- Error clearing sempahore, errno=>>%d<<\n"},
    {daemon_ipc::kStatsFileMap, daemon_ipc::kStatsFileMap.name, nullptr, "\t- StatsFileMap shmem not active\n", nullptr,
     nullptr, "\t- Memory cleared successfully\n", "\t- Error clearing memory, errno=>>%d<<\n"},
    {daemon_ipc::kSrvrStatsFileMap, daemon_ipc::kSrvrStatsFileMap.name, nullptr,
     "\t- SrvrStatsFileMap shmem not active\n", nullptr, nullptr, "\t- Memory cleared successfully\n",
     "\t- Error clearing memory, errno=>>%d<<\n"},
    {daemon_ipc::kProcessTable, kTableName, "- Checking for shared memory table...\n",
     "\t- No shared memory table active\n", nullptr, "\t- Shared memory table found, removing...\n",
     "\t- Shared memory table removed successfully\n", "\t- Error removing shared memory table, errno=>>%d<<\n"},
    {daemon_ipc::kRequesterQueue, daemon_ipc::kRequesterQueue.name,
     "- Ensuring requester queue has been terminated...\n", "\t- No requester queue handle found in memory\n",
     "\t- Getting requester queue handle returned errno:>>%d<<\n", nullptr, "\t- Queue terminated successfully\n",
     "\t- Error terminating message q, errno=>>%d<<\n"},
};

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

// A failed derivation is reported and no lookup is made: ftok's failure
// value -1 is a key that another program may own.
bool resource_key(const Resource &resource, const char *what, key_t &key) {
    if (daemon_ipc::derive_key(resource.project, key)) return true;
    trace_key_failure(what, errno);
    return false;
}

// The queue key of client pid, from the anchor (myftok); a failure is
// traced, and no key is given.
bool derive_client_queue_key(std::int32_t pid, key_t &key) {
    key = myftok(kAnchorPath, pid);
    if (!daemon_ipc::ftok_failed(key)) return true;
    trace_key_failure("IPC queue", errno);
    return false;
}

// Every resource has its messages.
const ResourceMessages &messages_of(const Resource &resource) {
    return *std::find_if(std::begin(kResourceMessages), std::end(kResourceMessages),
                         [&](const ResourceMessages &messages) { return &messages.resource == &resource; });
}

// Looks resource up by its key, freshly derived, and removes what is found,
// each step traced in its messages. A resource that the daemon recreated
// meanwhile is the one removed.
void remove_resource(const Resource &resource) {
    const ResourceMessages &messages = messages_of(resource);
    if (messages.heading != nullptr) trace("%s", messages.heading);
    key_t key;
    if (!resource_key(resource, messages.key_name, key)) return;
    const int id = find_existing(resource.kind, key, resource.lookup_size);
    if (id == -1) {
        const int err = errno;
        if (messages.lookup_failed != nullptr && err != ENOENT)
            trace(messages.lookup_failed, err);
        else
            trace("%s", messages.not_found);
        return;
    }
    if (messages.found != nullptr) trace("%s", messages.found);
    if (remove_object(resource.kind, id) == -1)
        trace(messages.remove_failed, errno);
    else
        trace("%s", messages.removed);
}

// What the table's IPC_STAT says of whose numbers its slots are, read
// before this run's own attach: after it, the run would be one of the
// table's holders.
struct TableSeen {
    int err;  // IPC_STAT's errno, 0 when it was read
    daemon_ipc::TableVerdict verdict;
};
TableSeen see_table(int id) {
    shmid_ds info{};
    if (shmctl(id, IPC_STAT, &info) == -1) return {errno, {}};
    return {0, daemon_ipc::judge_table(static_cast<long>(info.shm_cpid), id)};
}

// The attach lasts until the process exits: nothing is detached explicitly.
bool attach_process_table(int &id, TableSeen &seen) {
    trace("- Getting the shared memory id\n");
    key_t key;
    if (!resource_key(daemon_ipc::kProcessTable, kTableName, key)) return false;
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
    seen = see_table(id);
    void *table = shmat(id, nullptr, 0);
    const int err = errno;
    pProcessTab = static_cast<std::int32_t *>(table);
    if (table == nullptr || reinterpret_cast<std::intptr_t>(table) == -1) {
        trace("\t- Error attaching to shared memory, errno=>>%d<<\n", err);
        return false;
    }
    return true;
}

// Whose numbers the slots hold, from the table's creator and holders.
// Outside the daemon's pid namespace a live client's pid reads as gone (or
// as another process): no slot is judged there, and each counts as a
// client that may not be inspected. Each reason has its line, and a line
// that says where the clients can be judged.
daemon_ipc::PidNamespace table_pid_namespace(const TableSeen &seen) {
    using daemon_ipc::Holders;
    using daemon_ipc::PidNamespace;
    if (seen.err != 0) {
        trace("\t!- Error reading the table's creator, errno=>>%d<<, no client is judged\n", seen.err);
        return PidNamespace::unknown;
    }
    const daemon_ipc::TableVerdict &verdict = seen.verdict;
    const daemon_ipc::TableHolders &holders = verdict.holders;
    const int creator = static_cast<int>(verdict.creator_pid);
    switch (verdict.creator.pids) {
    case PidNamespace::own:
    case PidNamespace::ended: break;
    case PidNamespace::other:
        trace("\t!- Table was made in another pid namespace (creator pid:>>%d<<), no client is judged\n", creator);
        break;
    case PidNamespace::unknown:
        trace("\t!- Pid namespace of the table's creator pid:>>%d<< is unknown, no client is judged\n", creator);
        break;
    }
    if (verdict.creator.pids == PidNamespace::own) {
        if (holders.holders == Holders::other)
            trace("\t!- Table is attached by pid:>>%d<< of another pid namespace, no client is judged\n",
                  holders.other_pid);
        else if (holders.holders == Holders::unseen && holders.attaches == -1)
            trace("\t!- Error reading the table's attaches, errno=>>%d<<, no client is judged\n", holders.err);
        else if (holders.holders == Holders::unseen)
            trace("\t!- Not every process attached to the table (%ld) is seen from here, no client is judged\n",
                  holders.attaches);
    }
    switch (verdict.word.word) {
    case daemon_ipc::Word::not_given: break;
    case daemon_ipc::Word::acted_on:
        trace("\t!- %s=yes: the table's pid namespaces ended with this unit, every client is gone\n",
              daemon_ipc::kUnitWord);
        break;
    case daemon_ipc::Word::not_acted_on:
        trace("\t!- %s not acted on: %s\n", daemon_ipc::kUnitWord, verdict.word.why);
        break;
    }
    if (daemon_ipc::slots_judged(verdict.pids)) return verdict.pids;
    if (const std::int32_t there = daemon_ipc::process_to_judge_from(verdict); there != 0) {
        trace("\t!- Judge them in that pid namespace: nsenter --target %d --ipc --pid zizirive -v\n", there);
        return verdict.pids;
    }
    trace(
        "\t!- Judge them in the daemon's pid namespace while it runs: nsenter --target <its pid> --ipc --pid "
        "zizirive -v\n");
    trace("\t!- Once it and its clients have ended, zizirive-status lists what to remove by hand\n");
    if (creator == 0 && verdict.word.word == daemon_ipc::Word::not_given)
        trace("\t!- A unit with PrivatePIDs=yes whose clients are its children: see %s in zizirive(1)\n",
              daemon_ipc::kUnitWord);
    return verdict.pids;
}

void trace_verdict(std::int32_t pid, const daemon_ipc::PidJudgement &judged) {
    switch (judged.state) {
    case daemon_ipc::PidState::live: trace("\t- Searching for pid:>>%d<< indicated an active process\n", pid); break;
    case daemon_ipc::PidState::gone: trace("\t- Pid:>>%d<< is no longer active, checking for IPC queues\n", pid); break;
    case daemon_ipc::PidState::no_access:
    case daemon_ipc::PidState::unjudged:
        trace("\t!- No access to pid:>>%d<<, it may still be active\n", pid);
        trace("\t!- This process should be terminated prior to client restart\n");
        break;
    case daemon_ipc::PidState::not_a_pid:
        trace("\t!- Slot value pid:>>%d<< cannot be a process id, not looked up, left in place\n", pid);
        break;
    case daemon_ipc::PidState::unknown:
        if (judged.err == ENOENT)
            trace("\t- No entry available to remove\n");
        else
            trace("\t- Error searching for pid:>>%d<<, errno:>>%d<<\n", pid, judged.err);
        break;
    }
}

// The run's steps, acted out through the kernel with their trace: the
// walk (run_walk) decides their order.
class CleanupSteps {
  public:
    static void fixed(const Resource &resource) { remove_resource(resource); }

    Answer attach_table() { return attach_process_table(table_id_, seen_) ? Answer::yes : Answer::no; }

    bool begin_sweep() {
        trace("- Cycling through process table...\n");
        pids_ = table_pid_namespace(seen_);
        return true;
    }

    // Read once, as one 32-bit value: the daemon may write it meanwhile.
    std::int32_t slot(std::size_t index) const {
        return std::atomic_ref<std::int32_t>(pProcessTab[index]).load(std::memory_order_relaxed);
    }

    daemon_ipc::PidJudgement judge(std::size_t, std::int32_t pid) const {
        const daemon_ipc::PidJudgement judged = daemon_ipc::judge_pid(pid, pids_);
        trace_verdict(pid, judged);
        return judged;
    }

    static void veto(std::int32_t) { delete_mem = kActiveProcesses; }

    static bool derive_queue_key(std::int32_t pid, key_t &key) { return derive_client_queue_key(pid, key); }

    static void queue(std::int32_t pid, run_rules::QueueStep step, key_t key) {
        switch (step) {
        case run_rules::QueueStep::requester_key:
            trace("\t!- Queue key of pid:>>%d<< is the requester queue's key, not looked up\n", pid);
            return;
        case run_rules::QueueStep::key_unknown: return;
        case run_rules::QueueStep::reserved_key:
            trace("\t!- Queue key of pid:>>%d<< is reserved (key:>>0x%08x<<), not looked up\n", pid,
                  static_cast<unsigned>(key));
            return;
        case run_rules::QueueStep::look_up: {
            const int id = find_existing(Kind::queue, key, 0);
            if (id == -1) return;  // a gone client without a queue is normal
            trace("\t- Found IPC queue, attempting cleanup...\n");
            if (remove_object(Kind::queue, id) == -1)
                trace("\t- Error removing message queue, errno=>>%d<<\n", errno);
            else
                trace("\t- Message queue removed\n");
            return;
        }
        }
    }

    // The daemon may have handed the slot to a new client since it was
    // read: 0 is written only over the pid that was read, so the new
    // client stays.
    static void free_slot(std::size_t index, std::int32_t pid) {
        std::int32_t expected = pid;
        if (!std::atomic_ref<std::int32_t>(pProcessTab[index]).compare_exchange_strong(expected, 0))
            trace("\t!- Slot of pid:>>%d<< now holds pid:>>%d<<, left in place\n", pid, expected);
    }

    static void sweep_unknown() {}  // a run reads every slot it attached

    static void table_phase(Answer removes) {
        if (removes == Answer::yes)
            remove_resource(daemon_ipc::kProcessTable);
        else if (delete_mem == kActiveProcesses)
            trace("- Active processes detected, not removing shared memory\n");
        else
            trace("- Non-destructive mode active, not removing shared memory\n");
    }

    static void requester_phase(Answer removes) {
        if (removes == Answer::yes) remove_resource(daemon_ipc::kRequesterQueue);
    }

    // The run state is the mode: the destructive option set it, a veto
    // sets kActiveProcesses, after which -d has nothing more to remove.
    static run_rules::Mode mode() {
        return delete_mem == kDestructive ? run_rules::Mode::destructive : run_rules::Mode::default_run;
    }
    static Answer vetoed() { return delete_mem == kActiveProcesses ? Answer::yes : Answer::no; }

  private:
    int table_id_ = -1;
    TableSeen seen_{};
    daemon_ipc::PidNamespace pids_ = daemon_ipc::PidNamespace::own;
};

}  // namespace

key_t myftok(const char *path, std::int32_t pid) {
    key_t base = 0;
    if (!daemon_ipc::derive_key(path, daemon_ipc::kClientQueueProject, base)) return -1;
    return daemon_ipc::client_queue_key(base, pid);
}

int SharedMemClean() {
    CleanupSteps steps;
    run_walk::fixed_stage(steps);
    return 0;
}

int IPCClean() {
    CleanupSteps steps;
    run_walk::table_stage(steps);
    return 0;
}

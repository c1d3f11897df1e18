// The Client daemon's side of the shared IPC objects, as a stand-in for the
// real daemon: it makes what a crashed daemon leaves behind and reads that
// state back. Used by clientd-sim and by the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace clientd {

inline constexpr char kAnchorPath[] = "/var/xarncli/shared";
inline constexpr std::size_t kTableSlots = 1000;
inline constexpr std::size_t kTableBytes = kTableSlots * sizeof(std::int32_t);
inline constexpr int kClientQueueProject = 255;

enum class Kind { semaphore, shmem, queue };

struct Resource {
    const char *name;  // as the tool's messages name it
    Kind kind;
    int project;
};

inline constexpr Resource kLaunchWait{"LaunchWait semaphore", Kind::semaphore, 1};
inline constexpr Resource kRequesterWait{"RequesterWait semaphore", Kind::semaphore, 3};
inline constexpr Resource kStatsFileMap{"StatsFileMap shmem", Kind::shmem, 1435};
inline constexpr Resource kSrvrStatsFileMap{"SrvrStatsFileMap shmem", Kind::shmem, 2006};
inline constexpr Resource kProcessTable{"shared memory table", Kind::shmem, 22};
inline constexpr Resource kRequesterQueue{"requester queue", Kind::queue, 11};

// Every resource with a fixed key, in the order the tool handles them.
inline constexpr std::array<Resource, 6> kResources{kLaunchWait,       kRequesterWait, kStatsFileMap,
                                                    kSrvrStatsFileMap, kProcessTable,  kRequesterQueue};
// The four that the tool removes on every run.
inline constexpr std::array<Resource, 4> kFixedResources{kLaunchWait, kRequesterWait, kStatsFileMap, kSrvrStatsFileMap};

// Every command that creates, changes or signals anything calls this first:
// it throws std::runtime_error, having done nothing, unless the process
// runs in a private IPC namespace, never in the machine's own, where the
// real daemon and its clients may live. Reads /proc/self/ns/ipc.
void require_private_ipc_namespace();

// ftok of the anchor; -1 when the anchor is missing.
key_t resource_key(const Resource &resource);
// Key of client pid's own queue, as the daemon derives it.
key_t client_queue_key(std::int32_t pid);
// The slot value whose queue key is key: the inverse of client_queue_key.
std::int32_t pid_of_queue_key(key_t key);

enum class Client { live, gone, gone_without_queue };

// Whether this build can make a segment of BYTES: a 32-bit program cannot
// ask for one past 4 GiB, so that is left to a 64-bit perl (perl-base is
// essential in Debian) where the kernel and perl are 64-bit, as when a
// 32-bit build runs on a 64-bit machine.
bool can_make_segment(std::uint64_t bytes);

struct Scenario {
    std::vector<Resource> resources = {};  // fixed-key objects to make (table excluded)
    bool table = true;
    std::size_t table_bytes = kTableBytes;
    // The statistics segments are bigger than the tool's lookup size; past
    // 4 GiB on a 32-bit build, see segment_past_size_t.
    std::uint64_t stats_bytes = 4096;
    mode_t mode = 0666;                // of every object made
    uid_t creator = 0;                 // the effective uid that makes them (sandbox::make_crash_inside only)
    std::vector<Client> clients = {};  // registered in slots 999, 996, 993, ...
    std::vector<std::pair<std::size_t, std::int32_t>> raw_slots = {};  // written as they stand, last
    bool detach_live = false;  // live clients start their own session and outlive the maker
    bool reuse_table = false;  // an existing table gets the slots, as a restarted daemon's does
};

// Slot that client number n of a scenario is registered in.
std::size_t client_slot(std::size_t n);

struct Crash {
    std::vector<std::int32_t> live;  // pids, in the order of Scenario::clients
    std::vector<std::int32_t> gone;
    std::vector<std::int32_t> queues;  // pids whose queue was made
    std::vector<std::int32_t> slots;   // the table as written, empty without a table
};

// Attaches the process table for the rest of the caller's life, as a
// running daemon keeps it. Throws std::system_error when the kernel refuses.
void hold_table();

// Creates the anchor file (and its folder) if missing.
void make_anchor();
// Makes the scenario in the current IPC and pid namespaces. Live clients
// sleep until they are signalled; unless detached they die with the caller.
// No client gets pid 47, whose queue key is the requester queue's.
// Throws std::system_error when the kernel refuses.
Crash make_crash(const Scenario &scenario);

// Writes slots into the existing process table, as many as it holds.
// Throws std::system_error when there is no table to attach.
void write_slots(const std::vector<std::int32_t> &slots);

// Live clients wait in this call until a signal ends them.
[[noreturn]] void live_client_main();

struct Object {
    Kind kind;
    key_t key;
    int id;
    unsigned mode;
    std::size_t bytes;  // segment size; 0 for the other kinds
    bool operator==(const Object &) const = default;
};

// Every System V object of the current IPC namespace. Read-only.
std::vector<Object> list_objects();
// The id of the object with this kind and key, if one exists. Read-only.
std::optional<int> find_object(Kind kind, key_t key);
// The process table's slots, read through a read-only attach; nothing when
// the table is absent. A short table yields only the slots it holds.
std::optional<std::vector<std::int32_t>> read_table();
// Whether pid names a process of the current pid namespace.
bool is_alive(std::int32_t pid);

struct ChurnOptions {
    double seconds = 5;            // stops after this long
    std::size_t max_clients = 0;   // or after starting this many (0: no bound)
    std::size_t live_target = 20;  // clients alive at a time, about
    unsigned seed = 1;
};

struct ChurnReport {
    std::size_t started = 0;
    std::size_t ended = 0;       // ended cleanly: queue removed and slot freed by the daemon
    std::size_t crashed = 0;     // ended leaving slot and queue for the cleanup
    std::size_t violations = 0;  // a live client found without its slot or its queue
    bool table_removed = false;  // the churn stopped because the table was removed
};

// Acts as a running daemon on an existing table: starts clients and
// registers them (slot and queue), ends some cleanly and lets others crash,
// until the time or count is up or the table is removed. Before a client
// ends, and for every client still alive at the end, it checks that its
// slot still holds its pid and its queue exists; each miss is a violation.
// Must run in the clients' pid namespace.
ChurnReport churn(const ChurnOptions &options);

// Prints each resource, present or absent, and every non-zero slot.
void print_status(std::FILE *out);
// Signals every live client registered in the table that the simulator
// started (another process that has a slot's number is left alone) and
// waits (10 s at most) until each is gone; returns how many it signalled.
int end_live_clients();

}  // namespace clientd

// The read-only inventory behind zizirive-status: what the Client daemon
// and its clients left in the IPC namespace, whose it is, and what a
// zizirive run would do to it.
//
// It is read-only by construction: objects are found in /proc/sysvipc,
// never through a get call, so no key (IPC_PRIVATE and -1 included) is ever
// looked up and nothing can be created; the process table is attached
// read-only and detached at once; no slot is written, no process signalled.
// Everything lives in fixed storage: the command links the C library alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "daemon_ipc.h"

namespace status {

enum class Action { remove, keep, absent };
enum class ClientAction { remove_queue, free_slot, keep };

struct ResourceState {
    const daemon_ipc::Resource *resource;
    bool key_known;   // false when the anchor cannot be used
    key_t key;
    bool present;
    int id;
    uid_t owner;
    unsigned mode;               // permission bits
    unsigned long size;          // bytes, semaphores or messages, by kind
    long attached;               // segments: processes attached but us; -1 otherwise
    Action by_default;
    Action destructive;
};

struct ClientState {
    std::size_t slot;
    std::int32_t pid;
    daemon_ipc::PidState state;
    int err;             // the errno that decided, 0 for live
    bool key_known;      // false: no key to show (anchor unusable)
    key_t queue_key;
    int queue_id;        // -1: none found, or never looked for (pid 47, reserved key)
    unsigned long messages;
    ClientAction action;
};

struct StrandedQueue {
    int id;
    key_t key;
    std::int32_t pid;
    unsigned long messages;
};

enum class Table { absent, unreadable, read };

inline constexpr std::size_t kMaxStranded = 4096;
inline constexpr std::size_t kMaxWarnings = 16;
inline constexpr std::size_t kTextBytes = 320;

struct Inventory {
    char anchor_error[kTextBytes];  // empty when the anchor is usable
    char failure[kTextBytes];       // empty unless the namespace could not be inspected
    ResourceState resources[6];     // in the order of daemon_ipc's inventory
    Table table;
    ClientState clients[daemon_ipc::kTableSlots];
    std::size_t client_count;
    StrandedQueue stranded[kMaxStranded];
    std::size_t stranded_count;
    char warnings[kMaxWarnings][kTextBytes];
    std::size_t warning_count;
    bool vetoed;  // an inaccessible client keeps -d from the table and the requester queue
    bool would_clean;
};

// Fills inventory from the current IPC and pid namespaces. Returns false
// when it could not inspect (anchor unusable, /proc/sysvipc unreadable);
// the reason is then in anchor_error or failure, and what could be read
// is still filled in.
bool take_inventory(Inventory &inventory);

// What a default run and a -d run would do, counted for the summary line.
struct Tally {
    std::size_t fixed_removed;
    std::size_t queues_removed;
    std::size_t slots_freed;
    bool table_removed_by_d;
    bool requester_removed_by_d;
};
Tally tally(const Inventory &inventory);

}  // namespace status

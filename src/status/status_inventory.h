// The read-only inventory behind zizirive-status: what the Client daemon
// and its clients left in the IPC namespace, and whose it is. What a
// zizirive run by the same caller would do to it is status_predict's, in
// the same record.
//
// It is read-only by construction: objects are found in /proc/sysvipc,
// never through a get call, so no key (IPC_PRIVATE and -1 included) is ever
// looked up and nothing can be created; the process table is attached
// read-only and detached at once; no slot is written, no process signalled.
// Everything lives in fixed storage: the command links the C library alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <sys/types.h>

#include "daemon_ipc.h"
#include "ipc_access.h"
#include "run_rules.h"

namespace status {

// What a run does to an object. refused: the run tries and the kernel
// refuses it, so the object stays; unknown: whether the kernel allows the
// run's call cannot be known here.
enum class Action { remove, keep, absent, refused, unknown };

// The call of a run that the kernel refuses, or may refuse, and why. The
// table's read-write attach follows the rule of its lookup, so it is the
// lookup that is refused.
enum class Step { none, lookup, remove };
enum class Cause {
    none,
    permission,  // the permission rules refuse the caller
    size,        // the lookup names a size that the object does not hold (a short table)
    unknown,     // whether the kernel allows the call cannot be known here
};
struct Obstacle {
    Step step;  // none: nothing in the way
    Cause cause;
    int err;  // what the run gets; 0 when it cannot be known
};

struct ResourceState {
    const daemon_ipc::Resource *resource;
    bool key_known;  // false when the anchor cannot be used
    key_t key;
    bool present;
    int id;
    ipc_access::Perm perm;
    unsigned long long size;  // bytes, semaphores or messages, by kind
    long attached;            // segments: processes attached but us; -1 otherwise
    Action by_default;
    Action destructive;
    Obstacle obstacle;  // what a run that acts on it meets
};

// remove_queue: the queue is removed and the slot freed; free_slot: the
// slot is freed, and a queue that the run cannot remove stays (obstacle);
// unknown: the sweep itself cannot be predicted.
enum class ClientAction { remove_queue, free_slot, keep, unknown };

struct ClientState {
    std::size_t slot;
    std::int32_t pid;
    daemon_ipc::PidState state;
    int err;          // the errno that decided, 0 for live
    key_t queue_key;  // made from the pid as a run makes it
    int queue_id;     // -1: none, or never looked for (pid 47, reserved key)
    unsigned long long messages;
    ipc_access::Perm queue_perm;  // read where it decides what a run may do: for a client that is not live
    ClientAction action;
    Obstacle obstacle;            // what keeps the run from removing the queue
    std::size_t same_pid_before;  // the last client before it with its pid, or kNoClient
};
inline constexpr std::size_t kNoClient = static_cast<std::size_t>(-1);

// The inventory finds a pid's clients by a hash of the pid into kPidBuckets
// buckets, with open addressing: the bucket where its search begins.
inline constexpr std::size_t kPidBuckets = 2048;  // at most half full
constexpr std::size_t first_bucket_of(std::int32_t pid) {
    return (static_cast<std::uint32_t>(pid) * 0x9E3779B1U) >> 21 & (kPidBuckets - 1);
}

// What /proc/sysvipc/msg tells of a queue, for the administrator who must
// decide whether a stranded one is really the daemon's.
struct QueueEvidence {
    unsigned long long bytes;  // waiting in it
    long last_sender;          // pids in the reader's pid namespace, 0 for none
    long last_receiver;
    long long changed;  // made, or last changed by IPC_SET (ctime), seconds since the epoch
};

struct StrandedQueue {
    int id;
    key_t key;
    std::int32_t pid;
    unsigned long long messages;
    uid_t owner;
    QueueEvidence evidence;
};

// unlisted: the list of segments cannot be read, so whether there is a
// table is unknown.
enum class Table { absent, unlisted, short_table, unreadable, read };

// One warning of each kind is kept, with the count of the others.
enum class Warning {
    anchor,
    lists,
    table_attached,
    creator_hidden,
    table_short,
    table_unreadable,
    sweep_blocked,
    veto,
    refused,
    strands_queue,
    unknown,
    stranded_unchecked,
    not_a_pid,
    saturated,
    holders,
    unit_word,
    stranded_unlisted,  // the last
};
inline constexpr std::size_t kWarningKinds = static_cast<std::size_t>(Warning::stranded_unlisted) + 1;

inline constexpr std::size_t kMaxStranded = 4096;
inline constexpr std::size_t kTextBytes = 400;

struct WarningEntry {
    Warning kind;
    char text[kTextBytes];
    std::size_t more;  // others of this kind, not shown
};

// What one run does, counted.
struct Tally {
    std::size_t fixed_removed;
    bool table_removed;
    bool requester_removed;
    std::size_t queues_removed;
    std::size_t slots_freed;
    std::size_t queues_stranded;  // client queues it fails to remove, their slots freed
    std::size_t refused;          // resources it tries and fails to remove
    std::size_t unknown;          // outcomes that cannot be known
};

// The namespaces the inventory was taken in, by inode number (0: unknown).
struct Namespaces {
    unsigned long ipc;
    unsigned long mnt;
    unsigned long pid;
    long target;  // the pid whose namespaces were joined; 0 for our own
};

struct Inventory {
    long long taken_at;  // seconds since the epoch
    Namespaces namespaces;
    char anchor_error[kTextBytes];  // empty when the anchor is usable
    char failure[kTextBytes];       // every /proc/sysvipc list that could not be read, or empty
    bool listed[3];                 // by daemon_ipc::Kind: its list was read in full
    ResourceState resources[std::size(daemon_ipc::kResources)];  // in that order
    Table table;
    daemon_ipc::PidNamespace pids;     // whose numbers the slots hold, by the table's creator and holders
    daemon_ipc::TableVerdict verdict;  // why: what the table's creator, holders and the word showed
    // Whether the Client daemon looks alive: its table attached by another
    // process, or its creator alive. A run would then remove a running
    // daemon's semaphores: the daemon is to be restarted, not cleaned under.
    run_rules::Answer daemon_running;
    run_rules::Answer sweep_reached;  // whether a run attaches the table
    std::size_t client_count;
    std::size_t stranded_count;            // listed
    std::size_t stranded_total;            // found
    unsigned long long stranded_messages;  // in every one found, at most ULLONG_MAX (then a warning says so)
    unsigned long long stranded_bytes;
    WarningEntry warnings[kWarningKinds];
    std::size_t warning_count;
    run_rules::Answer vetoed;  // an inaccessible client keeps -d from the table and the requester queue
    Tally by_default;
    Tally destructive;
    bool keys_known;   // the anchor gave the keys: the namespace was inspected
    key_t queue_base;  // the key a client's queue key is made from, with its pid, when keys_known
    // There is no anchor: no key exists, so nothing can exist under one and
    // a run derives none and removes nothing. No Client daemon is here.
    bool anchor_absent;
    bool clients_known;             // the slots were read, or there is no table: every client is in clients
    bool stranded_known;            // every queue was listed and its pid judged: every stranded queue was found
    bool complete;                  // everything a run would act on was inspected and every outcome is known
    run_rules::Answer would_clean;  // a default run would remove or free something
    // Last, and filled entry by entry: a run touches only the memory of the
    // entries it takes and the groups it has, not the megabyte of their room.
    ipc_access::Caller caller;
    std::int32_t slots[daemon_ipc::kTableSlots];  // as read, when table is Table::read
    ClientState clients[daemon_ipc::kTableSlots];
    StrandedQueue stranded[kMaxStranded];
};

// Whether the list of objects of kind was read in full.
bool listed(const Inventory &inventory, daemon_ipc::Kind kind);

// Whether it is known if the resource exists: its key is known and its
// kind's list was read, or there is no anchor and so no key to find.
bool presence_known(const Inventory &inventory, const ResourceState &state);

// Whether what a run would do can be told from the lists: the anchor gave
// the keys, or there is none and a run derives no key.
bool keys_decided(const Inventory &inventory);

// The state of one of the six resources.
ResourceState &state_of(Inventory &inventory, const daemon_ipc::Resource &resource);
const ResourceState &state_of(const Inventory &inventory, const daemon_ipc::Resource &resource);

// The anchor as the keys are made from it: its file's device and inode,
// or the errno that says why it cannot be used.
struct Anchor {
    int err;  // 0: usable
    unsigned long long device;
    unsigned long long inode;
    // Nothing at all is at the path (not even a link that leads nowhere):
    // no Client daemon ever made its resources here.
    bool absent;
};

// The anchor of this mount namespace, found as ftok finds it.
Anchor find_anchor();

// The anchor below root, a descriptor of another process's root folder
// (/proc/PID/root), as that process's ftok finds it: links are followed
// within that root alone, /proc's magic links not at all, and the file is
// not opened (a FIFO cannot block), only its inode is taken.
Anchor find_anchor_below(int root);

// The namespaces of process ("self", or a pid's number), by their inodes.
Namespaces namespaces_of(const char *process, long target);

// Starts an inventory taken in the namespaces ns: nothing found yet, every
// resource and outcome unknown, and the caller's credentials read as the
// kernel weighs them in the current IPC namespace.
void begin_inventory(Inventory &inventory, const Namespaces &ns);

// Fills a begun inventory from the current IPC and pid namespaces and the
// /proc mounted here, with the keys of anchor. It only reads: what a run
// would do is status_predict's. Nothing can be said when the anchor is
// unusable (keys_known false); when it is absent, nothing of the daemon's
// exists. What could not be read is otherwise in the warnings.
void take_inventory(Inventory &inventory, const Anchor &anchor);

// Fills inventory as one in which nothing could be inspected, for why
// (the target's namespaces could not be joined, say): every resource and
// outcome unknown.
void take_no_inventory(Inventory &inventory, const Namespaces &ns, const char *why);

// Reads the list of objects of kind from path, laid out as the kernel
// writes it in /proc/sysvipc, every column of every row, as the inventory
// does. The number of rows read; why, when the list cannot be read in
// full (a row the kernel cannot have written among them), or nullptr. For
// the fuzz target and the tests of odd rows.
std::size_t read_list(daemon_ipc::Kind kind, const char *path, const char *&why);

// Formats into one of the inventory's texts, cut to fit.
[[gnu::format(printf, 2, 3)]] void say(char (&text)[kTextBytes], const char *format, ...);

// Adds a warning of its kind, or counts it when one is there.
[[gnu::format(printf, 3, 4)]] void warn(Inventory &inventory, Warning kind, const char *format, ...);

}  // namespace status

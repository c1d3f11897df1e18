// What the Client daemon and the commands that look after its leftovers
// share: the anchor, the resources and their project numbers, the process
// table's layout, the key of a client's own queue, and the judgement of
// whether a client still exists. zizirive and zizirive-status both build on
// it, so the report and the cleanup can never disagree on a key or a pid.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace daemon_ipc {

// The path whose device and inode make every key; it is never opened.
inline constexpr char kAnchorPath[] = "/var/xarncli/shared";

enum class Kind { semaphore, segment, queue };

// When a run removes a resource: on every run, or only in destructive mode
// after the sweep (run_rules decides which run that is).
enum class Removal { every_run, destructive };

struct Resource {
    const char *name;  // as messages name it
    Kind kind;
    int project;              // handed to ftok as it stands: 1435 acts as 155
    std::size_t lookup_size;  // segment bytes or semaphores; 0 for queues
    Removal removal;
};

// Size 1 finds a statistics segment of any size; one semaphore, any set.
inline constexpr Resource kLaunchWait{"LaunchWait semaphore", Kind::semaphore, 1, 1, Removal::every_run};
inline constexpr Resource kRequesterWait{"RequesterWait semaphore", Kind::semaphore, 3, 1, Removal::every_run};
inline constexpr Resource kStatsFileMap{"StatsFileMap shmem", Kind::segment, 1435, 1, Removal::every_run};
inline constexpr Resource kSrvrStatsFileMap{"SrvrStatsFileMap shmem", Kind::segment, 2006, 1, Removal::every_run};

// The process table: 1000 pids, 0 marks a free slot; no header, no count.
inline constexpr std::size_t kTableSlots = 1000;
inline constexpr std::size_t kTableBytes = kTableSlots * sizeof(std::int32_t);
inline constexpr Resource kProcessTable{"process table", Kind::segment, 22, kTableBytes, Removal::destructive};
inline constexpr Resource kRequesterQueue{"requester queue", Kind::queue, 11, 0, Removal::destructive};

// The six, in the order a run meets them.
inline constexpr const Resource *kResources[] = {&kLaunchWait,       &kRequesterWait, &kStatsFileMap,
                                                 &kSrvrStatsFileMap, &kProcessTable,  &kRequesterQueue};

inline constexpr int kClientQueueProject = 255;

// The bits of value in reverse order, by swapping ever larger halves. The
// status command decodes a key for every queue of the namespace: its JSON
// report of 1000 clients beside 1000 other queues takes 6.53 M
// instructions, 7.38 M with a loop over the 32 bits (callgrind).
constexpr std::uint32_t bitrev32(std::uint32_t value) {
    value = ((value >> 1) & 0x55555555U) | ((value & 0x55555555U) << 1);
    value = ((value >> 2) & 0x33333333U) | ((value & 0x33333333U) << 2);
    value = ((value >> 4) & 0x0F0F0F0FU) | ((value & 0x0F0F0F0FU) << 4);
    value = ((value >> 8) & 0x00FF00FFU) | ((value & 0x00FF00FFU) << 8);
    return (value >> 16) | (value << 16);
}
static_assert(bitrev32(1U) == 0x80000000U && bitrev32(0x12345678U) == 0x1E6A2C48U);

// The pid whose queue key is the requester queue's under every anchor: its
// reversed bits turn project byte 255 into 11.
inline constexpr std::int32_t kRequesterPid = 47;
static_assert(((bitrev32(kRequesterPid) >> 24) ^ kClientQueueProject) == 11);

// Key of client pid's own queue, given base = ftok(anchor, 255).
constexpr key_t client_queue_key(key_t base, std::int32_t pid) {
    return static_cast<key_t>(static_cast<std::uint32_t>(base) ^ bitrev32(static_cast<std::uint32_t>(pid)));
}
// The slot value whose queue key is key, given the same base.
constexpr std::int32_t client_pid_of_key(key_t base, key_t key) {
    return static_cast<std::int32_t>(bitrev32(static_cast<std::uint32_t>(key) ^ static_cast<std::uint32_t>(base)));
}

// ftok's key from the device and inode of its file, as the C library
// makes it: the low 16 bits of the inode, the low 8 of the device, the low
// 8 of the project on top. For a file found other than by path (below
// another process's root), where ftok cannot be asked.
constexpr key_t ftok_key(unsigned long long device, unsigned long long inode, int project) {
    return static_cast<key_t>((inode & 0xFFFFU) | (device & 0xFFU) << 16 |
                              (static_cast<unsigned>(project) & 0xFFU) << 24);
}

// Whether ftok (or myftok) failed, given the key it returned with errno
// cleared before the call: its failure value -1 is also a key that an
// anchor can really yield (about 1 in 2^24), so errno tells.
inline bool ftok_failed(key_t key) { return key == static_cast<key_t>(-1) && errno != 0; }

// ftok of path and project: false, with errno set, when path cannot be
// used; errno is 0 after a success.
bool derive_key(const char *path, int project, key_t &key);
// The same of the anchor.
inline bool derive_key(int project, key_t &key) { return derive_key(kAnchorPath, project, key); }

// Keys that name no single object of the daemon's. IPC_PRIVATE makes a new
// object at every lookup, create flag or not; -1 is ftok's failure value,
// under which any program whose own ftok failed keeps its objects.
bool reserved_key(key_t key);

// errno after a lookup refused for a reserved key; no get call sets it.
inline constexpr int kReservedKeyErrno = ENOKEY;

// The id of the existing object under key, or -1 with errno; never creates
// one (permission bits 0666, no IPC_CREAT) and never asks the kernel about
// a reserved key. size: segment bytes or semaphores; queues have none.
int find_existing(Kind kind, key_t key, std::size_t size);

// IPC_RMID on the id that find_existing returned; -1 with errno on failure.
int remove_object(Kind kind, int id);

// Whose numbers the process table's pids are. The daemon writes its
// clients' pids as its own pid namespace numbers them, and getpgid's ESRCH
// says "gone" only in that namespace: elsewhere a live client's number is
// free, or another process's. The table's creator (shm_cpid, /proc's cpid)
// tells: the kernel shows it as 0 to a caller outside the creator's
// namespace and its ancestors, and a live creator of a descendant
// namespace under the caller's own number for it. A dead creator seen from
// an ancestor namespace cannot be told from a dead one of the caller's own:
// its pids are taken as the caller's.
// ended: the slots' namespaces have ended with every process in them, on
// the administrator's word (kUnitWord), so no number is looked up.
enum class PidNamespace { own, other, unknown, ended };
// Whether the slots of a table whose pids are pids' can be judged here.
constexpr bool slots_judged(PidNamespace pids) { return pids == PidNamespace::own || pids == PidNamespace::ended; }
struct TableCreator {
    PidNamespace pids;
    bool alive;  // shows under a pid that getpgid finds
};
TableCreator judge_table_creator(long creator);

// Who holds the table attached now. The daemon keeps it attached while it
// runs, so a holder tells whose numbers the slots are when the creator
// cannot: a restarted daemon reuses the table of one that crashed.
// Each attach (shm_nattch) is a mapping "/SYSV<key> (deleted)" in some
// /proc/PID/maps, of the table's id and the kernel's shm device. Only
// processes of the caller's pid namespace and of namespaces below it show
// in the caller's /proc, and their maps only to whom may read them.
//   none:   no attach (the caller has not attached yet; call it before)
//   own:    every attach is a process of the caller's namespace
//   other:  one is of a namespace below it (other_pid, as the caller sees it)
//   unseen: not every attach was found, or the count moved meanwhile,
//           or the table cannot be read (err)
enum class Holders { none, own, other, unseen };
struct TableHolders {
    Holders holders;
    long attaches;           // shm_nattch before the look; -1 when unread
    long seen;               // attaches found in /proc
    std::int32_t other_pid;  // other: a holder of another namespace
    int err;                 // unseen because IPC_STAT failed: its errno
};
TableHolders judge_table_holders(int id);

// The administrator's word, in the environment of the command, that every
// process that ever wrote the table ran inside the unit that runs the
// command, as clients that are the daemon's children do: a unit with
// PrivatePIDs=yes, whose every start is a new pid namespace that ends with
// its main process. It is acted on only where the kernel shows nothing
// against it: the creator shows as 0 (made in a namespace the caller
// cannot see), nobody holds the table, and the caller's cgroup (the unit's)
// holds no process but the caller.
inline constexpr char kUnitWord[] = "ZIZIRIVE_TABLE_OF_THIS_UNIT";
enum class Word { not_given, acted_on, not_acted_on };
struct UnitWord {
    Word word;
    char why[160];  // not_acted_on: why not
};

// Whose numbers the slots are, from the creator (its pid as shown, shm_cpid)
// and, where the creator says own, from the holders; from the
// administrator's word where the creator shows as 0. Only own and ended
// let a slot be judged. Read before the caller attaches the table.
struct TableVerdict {
    long creator_pid;  // as shown
    TableCreator creator;
    TableHolders holders;  // looked at when the creator says own
    UnitWord word;
    PidNamespace pids;
};
TableVerdict judge_table(long creator, int id);

// A process seen alive in the pid namespace whose numbers the slots are,
// by the caller's number for it (a holder of another namespace, else a
// live creator of one), where the clients can be judged; 0 when none is
// seen.
constexpr std::int32_t process_to_judge_from(const TableVerdict &verdict) {
    if (verdict.holders.holders == Holders::other) return verdict.holders.other_pid;
    return verdict.creator.alive && verdict.creator_pid > 0 ? static_cast<std::int32_t>(verdict.creator_pid) : 0;
}

// The largest pid_max any kernel allows (PID_MAX_LIMIT); every pid is
// below its pid_max.
inline constexpr std::int32_t kPidMaxLimit = 4194304;

// Whether a slot value can be a pid at all, whatever pid_max is now (it
// says nothing of the pids that clients had before it was lowered).
// Anyone who may write the table writes its values: getpgid answers ESRCH
// for a value that no pid can have, and taken for a gone client's, it would
// derive a queue key of the writer's choosing.
constexpr bool can_be_pid(std::int32_t value) { return value > 0 && value < kPidMaxLimit; }

// What the kernel says of a client's pid, through getpgid, which is asked
// only whether the pid exists. err is the errno that decided, 0 for live
// and for unjudged: a pid of another pid namespace, or of one that cannot
// be told, is not asked about at all and is treated as one that may not be
// inspected. A slot value that cannot be a pid (not_a_pid) is no client:
// it is not asked about either, and no key is derived from it. In an
// ended namespace every pid is gone, and none is asked about.
enum class PidState { live, gone, no_access, unknown, unjudged, not_a_pid };
struct PidJudgement {
    PidState state;
    int err;
};
PidJudgement judge_pid(std::int32_t pid, PidNamespace pids);

}  // namespace daemon_ipc

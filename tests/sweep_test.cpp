// The process-table sweep, end to end: the built tool against a crashed
// daemon's real objects, one scenario per row.
#include <algorithm>
#include <climits>
#include <optional>
#include <sys/shm.h>
#include <fcntl.h>
#include <functional>
#include <sys/msg.h>
#include <unistd.h>

#include "expected.h"
#include "sandbox.h"

namespace {

using clientd::Client;
using clientd::Crash;
using expected::text;

// Far above any pid that a fresh pid namespace hands out during a test.
constexpr std::int32_t kFreePid = 30001;

// The line printed when a slot's pid answers the process lookup as running; that client's slot and
// queue are then expected to stay.
std::string active(std::int32_t pid) {
    return text("\t- Searching for pid:>>%d<< indicated an active process\n", pid);
}
// Printed for a pid whose lookup finds no process, before its queue is checked; used alone where
// no queue follows, as for a gone client that never made one.
std::string gone(std::int32_t pid) {
    return text("\t- Pid:>>%d<< is no longer active, checking for IPC queues\n", pid);
}
// The full trace of a gone pid whose queue exists under its derived key and is removed.
std::string gone_removed(std::int32_t pid) {
    return gone(pid) + "\t- Found IPC queue, attempting cleanup...\n\t- Message queue removed\n";
}
// Two warning lines for a slot whose lookup was refused; in the destructive case that uses it,
// kVetoed follows and the table and requester queue survive.
std::string no_access(std::int32_t pid) {
    return text("\t!- No access to pid:>>%d<<, it may still be active\n", pid) +
           "\t!- This process should be terminated prior to client restart\n";
}

// Printed for a slot value outside the pid range; the slot keeps its value and no key is derived
// from it.
std::string not_a_pid(std::int32_t value) {
    return text("\t!- Slot value pid:>>%d<< cannot be a process id, not looked up, left in place\n", value);
}

// Common prefix of every run that found and attached the table; the per-slot lines follow it in
// slot order.
const std::string kAttached =
    "- Getting the shared memory id\n"
    "\t- Obtained shared memory id, attempting to attach...\n"
    "- Cycling through process table...\n";
// Ends a -v run once the slots are walked, where a -d run would go on to the table phase.
const std::string kKept = "- Non-destructive mode active, not removing shared memory\n";
// Replaces kTableRemoved under -d when any slot could not be ruled out as a live process.
const std::string kVetoed = "- Active processes detected, not removing shared memory\n";
const std::string kTableRemoved =
    "- Checking for shared memory table...\n"
    "\t- Shared memory table found, removing...\n"
    "\t- Shared memory table removed successfully\n";
// Printed under -d before any outcome of the requester queue step, so it prefixes both success and
// error lines.
const std::string kRequester = "- Ensuring requester queue has been terminated...\n";
const std::string kRequesterRemoved = kRequester + "\t- Queue terminated successfully\n";
// Tail of every key-derivation error line, naming the anchor file the keys come from.
const std::string kNoAnchor = "from /var/xarncli/shared, errno=>>2<<\n";

// Wraps one NAME=value setting into the environment list passed to the tool; every case with
// faults sets just one.
std::vector<std::string> fault(const std::string &setting) { return {setting}; }

// A -d run whose lookups of the table and the requester queue are refused.
std::string refused_lookups(const Crash &) {
    // Both lookups are refused the same way, so no slot is walked and nothing is removed, whatever
    // the mode that blocks the caller.
    return "- Getting the shared memory id\n\t- Error accessing shared memory id, errno=>>13<<\n" + kRequester +
           "\t- Getting requester queue handle returned errno:>>13<<\n";
}

// ftok reports failure by returning (key_t)-1, so cases plant other programs' objects under this
// key to show the tool never acts on it.
constexpr key_t kFailedFtokKey = -1;

// The word at index of the table, read through a read-only attach.
std::int32_t table_word(std::size_t index) {
    // Size 0 and no flags find an existing segment of any size and never create one; -1 covers
    // both a missing table and a failed attach, which callers compare against real pids.
    const int id = shmget(clientd::resource_key(clientd::kProcessTable), 0, 0);
    if (id == -1) return -1;
    const void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) return -1;
    // The word is copied out before shmdt, since the mapping is gone once detached.
    const std::int32_t word = static_cast<const std::int32_t *>(at)[index];
    shmdt(at);
    return word;
}

// Sets the permission bits of every queue, as their owner (root) can.
void chmod_queues(mode_t mode) {
    // IPC_STAT then IPC_SET keeps each queue's owner and limits and changes only the mode; it runs
    // as root in before_run, ahead of a run as nobody.
    for (const clientd::Object &object : clientd::list_objects()) {
        if (object.kind != clientd::Kind::queue) continue;
        msqid_ds info{};
        ASSERT_EQ(msgctl(object.id, IPC_STAT, &info), 0);
        info.msg_perm.mode = static_cast<unsigned short>(mode);
        ASSERT_EQ(msgctl(object.id, IPC_SET, &info), 0);
    }
}

// The number of messages in the queue under key, or -1 when there is none.
long messages_under(key_t key) {
    // Returns -1 for both a missing queue and a failed stat, while 0 means an empty queue exists,
    // so cases that plant messages can tell left from removed.
    const std::optional<int> id = clientd::find_object(clientd::Kind::queue, key);
    msqid_ds info{};
    if (!id || msgctl(*id, IPC_STAT, &info) == -1) return -1;
    return static_cast<long>(info.msg_qnum);
}

// A slot value whose derived queue key is reserved: IPC_PRIVATE or -1.
std::string reserved_key(std::int32_t pid, key_t key) {
    // The unsigned cast prints the key as eight hex digits: IPC_PRIVATE (0) shows as 0x00000000
    // and -1 as 0xffffffff.
    return text("\t!- Queue key of pid:>>%d<< is reserved (key:>>0x%08x<<), not looked up\n", pid,
                static_cast<unsigned>(key));
}

// Both reserved-key cases write their value into this slot and expect it to end as 0.
constexpr std::size_t kReservedSlot = 5;
// The low ten bits of an anchor's inode under which the slot value that
// derives IPC_PRIVATE, or -1, is a pid (below 4194304); under others it is
// no pid and is never judged.
constexpr unsigned kPrivateKeyPidBits = 0;
constexpr unsigned kMinusOneKeyPidBits = 0x3FF;
// Second anchor the replaced-anchor fault switches to; before_run creates it and a queue under its
// key so the new daemon's requester queue exists.
constexpr char kFreshAnchor[] = "/var/xarncli/shared.new";

// One scenario row; the defaults expect the table and requester queue to stay and the gone
// clients' slots and queues to be cleared, so rows set only what differs.
struct SweepCase {
    const char *name;
    clientd::Scenario scenario;
    std::vector<std::string> args;
    // Expected output after the sweep's announcement, up to the completion line.
    std::function<std::string(const Crash &)> trace;
    // Compared with the scenario's table flag: a table never made is expected absent whatever this
    // says.
    bool table_stays = true;
    bool requester_stays = true;
    bool gone_slots_stay = false;   // the slots of the scenario's gone clients
    bool gone_queues_stay = false;  // the queues of the scenario's gone clients
    std::vector<std::size_t> cleared = {};  // further slots that end as 0
    // Runs the tool as nobody instead of root.
    bool unprivileged = false;
    // Computed from the Crash because some settings name pids only known once the crash is made.
    std::function<std::vector<std::string>(const Crash &)> faults = {};
    // Runs before the crash is made, for setup such as the anchor's inode bits that the crash's
    // keys depend on.
    std::function<void()> before_crash = {};
    // Runs after the crash and before the state snapshot, so objects it plants count as existing
    // beforehand and not as made by the tool.
    std::function<void()> before_run = {};
    // Runs right after the tool and before every check, so an anchor it restores is back in place
    // for key lookups.
    std::function<void()> after_run = {};
    // Last edit to the expected slots, after the clearing rules have been applied.
    std::function<void(const Crash &, std::vector<std::int32_t> &)> slots_after = {};
};

const std::vector<SweepCase> kCases = {
    {.name = "EveryCleanSlotIsSkippedSilently",
     .scenario = {},
     .args = {"-v"},
     .trace = [](const Crash &) { return kAttached + kKept; }},
    {.name = "GoneClientsAreClearedLiveOnesKept",
     .scenario = {.clients = {Client::gone, Client::gone_without_queue, Client::live}},
     .args = {"-v"},
     .trace =
         [](const Crash &c) {
             // Slots 993, 996, 999: the last client first.
             return kAttached + active(c.live[0]) + gone(c.gone[1]) + gone_removed(c.gone[0]) + kKept;
         }},
    {.name = "QuietRunCleansAllTheSame",
     .scenario = {.resources = {clientd::kRequesterQueue},
                  .clients = {Client::gone, Client::gone_without_queue, Client::live}},
     .args = {},
     .trace = [](const Crash &) { return std::string(); }},
    {.name = "DestructiveRemovesTableAndRequesterQueue",
     .scenario = {.resources = {clientd::kRequesterQueue}, .clients = {Client::gone, Client::live}},
     .args = {"-d"},
     .trace =
         [](const Crash &c) {
             // Under -d the phases run in this order: slots, then the table, then the requester
             // queue.
             return kAttached + active(c.live[0]) + gone_removed(c.gone[0]) + kTableRemoved + kRequesterRemoved;
         },
     .table_stays = false,
     .requester_stays = false},
    {.name = "InaccessibleClientVetoesDestruction",
     .scenario = {.resources = {clientd::kRequesterQueue},
                  .clients = {Client::gone, Client::gone},
                  .raw_slots = {{500, kFreePid}}},
     .args = {"-d"},
     .trace =
         [](const Crash &c) {
             // Raw slot 500 comes before the clients' slots in the walk; the fault makes
             // kFreePid's lookup fail, so both gone queues still go but destruction is vetoed.
             return kAttached + no_access(kFreePid) + gone_removed(c.gone[1]) + gone_removed(c.gone[0]) + kVetoed;
         },
     .faults = [](const Crash &) { return fault(text("ZIZIRIVE_FAULT_GETPGID=%d:1", kFreePid)); }},
    {.name = "DestructiveWithoutTableStillEndsRequesterQueue",
     .scenario = {.resources = {clientd::kRequesterQueue}, .table = false},
     .args = {"-d"},
     .trace =
         [](const Crash &) {
             // With no table there are no slot lines, yet -d still removes the requester queue.
             return "- Getting the shared memory id\n\t- No shared memory table found in memory\n" +
                    kRequesterRemoved;
         },
     .requester_stays = false},
    {.name = "ShortTableIsRefusedAndNothingExamined",
     .scenario = {.resources = {clientd::kRequesterQueue}, .table_bytes = 2000, .raw_slots = {{3, kFreePid}}},
     .args = {"-d"},
     .trace =
         [](const Crash &) {
             // A 2000-byte segment under the table's key is refused, so kFreePid in slot 3 is
             // never examined; the requester queue phase still runs.
             return "- Getting the shared memory id\n\t- Error accessing shared memory id, errno=>>22<<\n" +
                    kRequesterRemoved;
         },
     .requester_stays = false},
    {.name = "TableOneByteShortIsRefused",
     .scenario = {.table_bytes = clientd::kTableBytes - 1, .clients = {Client::gone}},
     .args = {"-v"},
     .trace =
         [](const Crash &) {
             // Even one byte short is refused; a -v run ends there without kKept, leaving the gone
             // client's slot and queue.
             return std::string("- Getting the shared memory id\n\t- Error accessing shared memory id, errno=>>22<<\n");
         },
     .gone_slots_stay = true,
     .gone_queues_stay = true},
    {.name = "WordPastTheLastSlotIsNeverRead",
     // A bigger segment under the table's key: word 1000 is no slot.
     .scenario = {.table_bytes = 4096},
     .args = {"-v"},
     .trace = [](const Crash &) { return kAttached + kKept; },
     .before_run =
         [] {
             // kTableSlots indexes the word just past the last slot, which the bigger segment
             // holds; its queue's survival shows that word is never treated as a slot.
             sandbox::set_slot(clientd::kTableSlots, kFreePid);
             ASSERT_NO_FATAL_FAILURE(sandbox::make_queue(clientd::client_queue_key(kFreePid), 0));
         },
     .after_run =
         [] {
             EXPECT_EQ(table_word(clientd::kTableSlots), kFreePid);
             EXPECT_TRUE(sandbox::queue_exists(kFreePid));
         }},
    {.name = "AttachFailureSkipsTheSweep",
     .scenario = {.resources = {clientd::kRequesterQueue}, .clients = {Client::gone}},
     .args = {"-d"},
     .trace =
         [](const Crash &) {
             // A failed attach skips the slots and, with no table line, leaves the table; -d still
             // removes the requester queue.
             return "- Getting the shared memory id\n"
                    "\t- Obtained shared memory id, attempting to attach...\n"
                    "\t- Error attaching to shared memory, errno=>>13<<\n" +
                    kRequesterRemoved;
         },
     .requester_stays = false,
     .gone_slots_stay = true,
     .gone_queues_stay = true,
     .faults = [](const Crash &) { return fault("ZIZIRIVE_FAULT_SHMAT=13"); }},
    {.name = "AttachReturningNullSkipsTheSweep",
     .scenario = {.clients = {Client::gone}},
     .args = {"-v"},
     .trace =
         [](const Crash &) {
             // An attach that returns null instead of -1 is treated as a failure and prints errno
             // 0.
             return std::string("- Getting the shared memory id\n"
                                "\t- Obtained shared memory id, attempting to attach...\n"
                                "\t- Error attaching to shared memory, errno=>>0<<\n");
         },
     .gone_slots_stay = true,
     .gone_queues_stay = true,
     .faults = [](const Crash &) { return fault("ZIZIRIVE_FAULT_SHMAT=null"); }},
    {.name = "TableRemovedByDaemonBeforeTablePhase",
     .scenario = {.resources = {clientd::kRequesterQueue}, .clients = {Client::gone}},
     .args = {"-d"},
     .trace =
         [](const Crash &c) {
             // The fault removes the table between the slot walk and the table phase, so the table
             // check finds nothing and the requester queue phase goes on.
             return kAttached + gone_removed(c.gone[0]) +
                    "- Checking for shared memory table...\n\t- No shared memory table active\n" + kRequesterRemoved;
         },
     .table_stays = false,
     .requester_stays = false,
     .faults = [](const Crash &) { return fault("ZIZIRIVE_FAULT_TABLE_VANISHES=1"); }},
    {.name = "LookupAnsweringENOENTKeepsTheSlot",
     .scenario = {.raw_slots = {{10, kFreePid}}},
     .args = {"-v"},
     .trace = [](const Crash &) { return kAttached + "\t- No entry available to remove\n" + kKept; },
     .faults = [](const Crash &) { return fault(text("ZIZIRIVE_FAULT_GETPGID=%d:2", kFreePid)); }},
    {.name = "LookupAnsweringOtherErrnoKeepsTheSlot",
     .scenario = {.raw_slots = {{10, kFreePid}}},
     .args = {"-v"},
     .trace =
         [](const Crash &) {
             // Any lookup error other than the one that means no process keeps the slot and prints
             // the errno.
             return kAttached + text("\t- Error searching for pid:>>%d<<, errno:>>22<<\n", kFreePid) + kKept;
         },
     .faults = [](const Crash &) { return fault(text("ZIZIRIVE_FAULT_GETPGID=%d:22", kFreePid)); }},
    // Whoever may write the table writes its values: one that no pid can
    // have (getpgid answers ESRCH for it) derives a key of the writer's
    // choosing, and the queue there is not a client's. Pids stop below
    // 4194304, the largest pid_max.
    {.name = "SlotValuesThatCannotBePidsAreLeftAndLookNothingUp",
     .scenario = {.raw_slots = {{0, -5}, {1, INT_MIN}, {2, INT_MAX}, {3, 4194304}, {4, 4194303}, {998, 4194305}}},
     .args = {"-v"},
     .trace =
         [](const Crash &) {
             // Slots 0 to 3 print in index order, then slot 4's largest pid is treated as gone,
             // then slot 998.
             std::string lines = kAttached;
             for (const std::int32_t value : {-5, INT_MIN, INT_MAX, 4194304})
                 lines += not_a_pid(value);
             // Only 4194303 is a pid: its queue is removed and slot 4 cleared, while 4194305 in
             // slot 998 is left.
             return lines + gone_removed(4194303) + not_a_pid(4194305) + kKept;
         },
     .cleared = {4},
     .before_run =
         [] {
             // Each queue gets one message, so after_run can tell a removed queue (-1) from a kept
             // one (1).
             ASSERT_NO_FATAL_FAILURE(sandbox::make_queue(clientd::client_queue_key(4194305), 1));
             ASSERT_NO_FATAL_FAILURE(sandbox::make_queue(clientd::client_queue_key(4194303), 1));
         },
     .after_run =
         [] {
             EXPECT_EQ(messages_under(clientd::client_queue_key(4194305)), 1) << "the queue of no pid was removed";
             EXPECT_EQ(messages_under(clientd::client_queue_key(4194303)), -1) << "the largest pid is a pid";
         }},
    {.name = "GonePid47LeavesTheRequesterQueue",
     .scenario = {.resources = {clientd::kRequesterQueue}, .raw_slots = {{0, 47}}},
     .args = {"-v"},
     .trace =
         [](const Crash &) {
             // Pid 47 is gone and its slot cleared, but its derived key equals the requester
             // queue's, so that queue is kept.
             return kAttached + gone(47) +
                    "\t!- Queue key of pid:>>47<< is the requester queue's key, not looked up\n" + kKept;
         },
     .cleared = {0}},
    // Pid 47 is decided before any key: with the anchor gone mid-sweep, its
    // slot is still freed, while a gone client whose key cannot be derived
    // keeps its slot.
    {.name = "Pid47IsFreedWhenTheAnchorIsRemoved",
     .scenario = {.raw_slots = {{0, 47}, {1, 300}}},
     .args = {"-v"},
     .trace =
         [](const Crash &) {
             // Slot 0 is freed by pid alone, while pid 300's key cannot be derived and its slot
             // stays, as after_run checks.
             return kAttached + gone(47) + "\t!- Queue key of pid:>>47<< is the requester queue's key, not looked up\n" +
                    gone(300) + "\t- Error deriving key for IPC queue " + kNoAnchor + kKept;
         },
     .cleared = {0},
     .faults = [](const Crash &) { return fault("ZIZIRIVE_FAULT_ANCHOR_REMOVED=1"); },
     .before_run = sandbox::keep_anchor_inode,
     .after_run =
         [] {
             // The anchor is restored before the table is read and before the fixture's own
             // checks.
             sandbox::bring_anchor_back();
             EXPECT_EQ(table_word(1), 300) << "the slot of a pid whose key is unknown stays";
         }},
    {.name = "Pid47IsDecidedByPidWhenTheAnchorIsReplaced",
     // The daemon restarted on a new anchor during the sweep: pid 47's fresh
     // key is the new requester queue's, which a key derived before the
     // sweep no longer matches.
     .scenario = {.raw_slots = {{0, 300}, {1, 47}}},
     .args = {"-v"},
     .trace =
         [](const Crash &) {
             // Pid 47's fresh key under the new anchor matches the new requester queue, so that
             // queue is spared; both slots still end as 0.
             return kAttached + gone(300) + gone(47) +
                    "\t!- Queue key of pid:>>47<< is the requester queue's key, not looked up\n" + kKept;
         },
     .cleared = {0, 1},
     .faults = [](const Crash &) { return fault(std::string("ZIZIRIVE_FAULT_ANCHOR_REPLACED=") + kFreshAnchor); },
     .before_run =
         [] {
             // The old anchor's inode is kept before the fault switches anchors mid-sweep.
             ASSERT_NO_FATAL_FAILURE(sandbox::keep_anchor_inode());
             const int fd = open(kFreshAnchor, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             ASSERT_NE(fd, -1);
             close(fd);
             // The queue under ftok(kFreshAnchor, 11) stands for the restarted daemon's requester
             // queue.
             ASSERT_NO_FATAL_FAILURE(sandbox::make_queue(ftok(kFreshAnchor, 11), 0));
         },
     .after_run =
         [] {
             // Checked before the anchor is restored, while the fresh anchor still backs the key.
             EXPECT_TRUE(sandbox::exists(clientd::kRequesterQueue)) << "the new daemon's requester queue was removed";
             sandbox::bring_anchor_back();
         }},
    {.name = "SlotDerivingKeyIpcPrivateCreatesNoQueue",
     .scenario = {},
     .args = {"-v"},
     .trace =
         [](const Crash &) {
             // The slot value whose derived key is IPC_PRIVATE under the anchor made in
             // before_crash; it is judged gone, and no queue is made or looked up for it.
             const std::int32_t pid = clientd::pid_of_queue_key(IPC_PRIVATE);
             return kAttached + gone(pid) + reserved_key(pid, IPC_PRIVATE) + kKept;
         },
     .cleared = {kReservedSlot},
     .before_crash = [] { sandbox::make_anchor_with_inode_bits(kPrivateKeyPidBits); },
     .before_run = [] { sandbox::set_slot(kReservedSlot, clientd::pid_of_queue_key(IPC_PRIVATE)); }},
    {.name = "SlotDerivingKeyMinusOneLeavesAForeignQueue",
     .scenario = {},
     .args = {"-v"},
     .trace =
         [](const Crash &) {
             // Same as the IPC_PRIVATE case, with the anchor bits chosen so the slot value derives
             // -1 and is still a pid.
             const std::int32_t pid = clientd::pid_of_queue_key(kFailedFtokKey);
             return kAttached + gone(pid) + reserved_key(pid, kFailedFtokKey) + kKept;
         },
     .cleared = {kReservedSlot},
     .before_crash = [] { sandbox::make_anchor_with_inode_bits(kMinusOneKeyPidBits); },
     .before_run =
         [] {
             // Another program's queue, with its messages, under the key that
             // a failed ftok returns.
             ASSERT_NO_FATAL_FAILURE(sandbox::make_queue(kFailedFtokKey, 2));
             // Set after the crash so the value lands in the table the tool will read.
             sandbox::set_slot(kReservedSlot, clientd::pid_of_queue_key(kFailedFtokKey));
         },
     .after_run = [] { EXPECT_EQ(messages_under(kFailedFtokKey), 2); }},
    {.name = "SlotGivenToNewClientDuringSweepKeepsIt",
     .scenario = {.clients = {Client::gone, Client::live}},
     .args = {"-v"},
     .trace =
         [](const Crash &c) {
             // The fault writes the live pid into the gone client's slot mid-sweep; the gone queue
             // is still removed, but the slot keeps the live pid, as slots_after records.
             return kAttached + active(c.live[0]) + gone_removed(c.gone[0]) +
                    text("\t!- Slot of pid:>>%d<< now holds pid:>>%d<<, left in place\n", c.gone[0], c.live[0]) +
                    kKept;
         },
     .faults = [](const Crash &c) { return fault(text("ZIZIRIVE_FAULT_SLOT_REUSED=%d", c.live[0])); },
     .slots_after = [](const Crash &c,
                       std::vector<std::int32_t> &slots) { slots[clientd::client_slot(0)] = c.live[0]; }},
    {.name = "AnchorRemovedDuringSweepKeepsTheSlot",
     .scenario = {.clients = {Client::gone}},
     .args = {"-v"},
     .trace =
         [](const Crash &c) {
             // With the anchor removed mid-sweep the gone client's key cannot be derived, so its
             // slot and queue both stay.
             return kAttached + gone(c.gone[0]) + "\t- Error deriving key for IPC queue " + kNoAnchor + kKept;
         },
     .gone_slots_stay = true,
     .gone_queues_stay = true,
     .faults = [](const Crash &) { return fault("ZIZIRIVE_FAULT_ANCHOR_REMOVED=1"); },
     .before_run = sandbox::keep_anchor_inode,
     .after_run = sandbox::bring_anchor_back},
    {.name = "AnchorRemovedDuringDestructiveSweepMakesNoLookupWithKeyMinusOne",
     .scenario = {.clients = {Client::gone}},
     .args = {"-d"},
     .trace =
         [](const Crash &c) {
             // Under -d all three key derivations fail on the missing anchor, and nothing is
             // looked up under -1, so the foreign segment survives.
             return kAttached + gone(c.gone[0]) + "\t- Error deriving key for IPC queue " + kNoAnchor +
                    "- Checking for shared memory table...\n\t- Error deriving key for shared memory table " +
                    kNoAnchor + kRequester + "\t- Error deriving key for requester queue " + kNoAnchor;
         },
     .gone_slots_stay = true,
     .gone_queues_stay = true,
     .faults = [](const Crash &) { return fault("ZIZIRIVE_FAULT_ANCHOR_REMOVED=1"); },
     .before_run =
         [] {
             // Another program's segment, of the table's size, under -1.
             ASSERT_NE(shmget(kFailedFtokKey, clientd::kTableBytes, IPC_CREAT | 0666), -1);
             // Kept after the foreign segment is made, so the fault can remove and later restore
             // the anchor.
             sandbox::keep_anchor_inode();
         },
     .after_run =
         [] {
             sandbox::bring_anchor_back();
             EXPECT_TRUE(sandbox::exists(clientd::Kind::shmem, kFailedFtokKey));
         }},
    {.name = "MissingAnchorMakesNoLookupWithKeyMinusOne",
     .scenario = {.resources = {clientd::kRequesterQueue}, .clients = {Client::gone}},
     .args = {"-d"},
     .trace =
         [](const Crash &) {
             // With no anchor from the start, the table lookup fails at key derivation and no slot
             // is walked.
             return "- Getting the shared memory id\n\t- Error deriving key for shared memory table " + kNoAnchor +
                    kRequester + "\t- Error deriving key for requester queue " + kNoAnchor;
         },
     .gone_slots_stay = true,
     .gone_queues_stay = true,
     .before_run =
         [] {
             // Another program's queue under the key that a failed ftok returns.
             ASSERT_NO_FATAL_FAILURE(sandbox::make_queue(static_cast<key_t>(-1), 0));
             // Removed after the crash is made, so the crash's objects exist under keys the tool
             // can no longer derive.
             sandbox::remove_anchor();
         },
     .after_run =
         [] {
             sandbox::bring_anchor_back();
             EXPECT_TRUE(sandbox::exists(clientd::Kind::queue, static_cast<key_t>(-1)));
         }},
    {.name = "UnprivilegedRemovalsAreRefused",
     .scenario = {.resources = {clientd::kRequesterQueue}, .clients = {Client::gone, Client::live}},
     .args = {"-d"},
     .trace =
         [](const Crash &c) {
             // As nobody, the lookups succeed but every removal is refused; the gone slot is still
             // expected to end as 0, since gone_slots_stay is left false.
             return kAttached + active(c.live[0]) + gone(c.gone[0]) +
                    "\t- Found IPC queue, attempting cleanup...\n\t- Error removing message queue, errno=>>1<<\n"
                    "- Checking for shared memory table...\n\t- Shared memory table found, removing...\n"
                    "\t- Error removing shared memory table, errno=>>1<<\n" +
                    kRequester + "\t- Error terminating message q, errno=>>1<<\n";
         },
     .gone_queues_stay = true,
     .unprivileged = true},
    {.name = "UnprivilegedLookupsAreRefused",
     .scenario = {.resources = {clientd::kRequesterQueue}, .mode = 0600, .clients = {Client::gone}},
     .args = {"-d"},
     .trace = refused_lookups,
     .gone_slots_stay = true,
     .gone_queues_stay = true,
     .unprivileged = true},
    {.name = "UnprivilegedLookupsNeedWritePermission",
     // Readable but not writable by the caller: found by a read-only lookup,
     // refused by the tool's.
     .scenario = {.resources = {clientd::kRequesterQueue}, .mode = 0644, .clients = {Client::gone}},
     .args = {"-d"},
     .trace = refused_lookups,
     .gone_slots_stay = true,
     .gone_queues_stay = true,
     .unprivileged = true},
    {.name = "UnprivilegedReadOnlyClientQueueIsPassedOverSilently",
     .scenario = {.clients = {Client::gone}},
     .args = {"-v"},
     .trace = [](const Crash &c) { return kAttached + gone(c.gone[0]) + kKept; },
     .gone_queues_stay = true,
     .unprivileged = true,
     .before_run = [] { chmod_queues(0644); }},
};

// Shown by its name in test reports.
void PrintTo(const SweepCase &c, std::ostream *out) { *out << c.name; }

// Joins the sandbox fixture with gtest's parameter interface so each SweepCase runs as its own
// test.
class Sweep : public sandbox::Test, public ::testing::WithParamInterface<SweepCase> {};

// Starts from the slots at crash time, clears each non-live client's slot unless gone_slots_stay
// is set, then the cleared list, then applies slots_after; for clients {gone, live},
// client_slot(0) becomes 0 and client_slot(1) keeps its pid.
std::vector<std::int32_t> expected_slots(const SweepCase &c, const Crash &crash) {
    std::vector<std::int32_t> slots = crash.slots;
    // Indices past the end are ignored, so a shorter table never indexes out of range.
    auto clear = [&slots](std::size_t slot) {
        if (slot < slots.size()) slots[slot] = 0;
    };
    for (std::size_t n = 0; n < c.scenario.clients.size(); ++n)
        if (c.scenario.clients[n] != Client::live && !c.gone_slots_stay) clear(clientd::client_slot(n));
    for (const std::size_t slot : c.cleared) clear(slot);
    if (c.slots_after) c.slots_after(crash, slots);
    return slots;
}

// Matches by project only, so a resource counts as made whatever other fields differ.
bool has(const clientd::Scenario &scenario, const clientd::Resource &resource) {
    for (const clientd::Resource &made : scenario.resources)
        if (made.project == resource.project) return true;
    return false;
}

// Setup, snapshot, run, after_run, then checks of output, created objects, table, requester queue,
// slots and queues.
TEST_P(Sweep, RemovesWhatIsGoneAndNothingElse) {
    const SweepCase &c = GetParam();
    if (c.before_crash) {
        ASSERT_NO_FATAL_FAILURE(c.before_crash());
    }
    Crash crash;
    // A throw while making the crash fails the test here rather than escaping the fixture.
    ASSERT_NO_THROW(crash = sandbox::make_crash_inside(c.scenario));
    if (c.before_run) {
        ASSERT_NO_FATAL_FAILURE(c.before_run());
    }
    // Taken after every setup step, so only objects made by the tool count as created.
    const sandbox::State before = sandbox::capture();

    // The environment is empty unless the case sets faults.
    const sandbox::Result run =
        sandbox::run_zizirive({.args = c.args, .caller = c.unprivileged ? sandbox::Caller::nobody : sandbox::Caller::root, .env = c.faults ? c.faults(crash) : std::vector<std::string>{}});
    if (c.after_run) {
        ASSERT_NO_FATAL_FAILURE(c.after_run());
    }

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // A run with no flags prints only the banner and the completion line, so its trace is never
    // consulted.
    if (c.args.empty()) {
        EXPECT_EQ(run.out, std::string(expected::kBanner) + expected::kComplete);
    } else {
        // Compares only the part after the sweep announcement up to the completion line.
        EXPECT_EQ(expected::between(run.out, expected::kSweepStage), c.trace(crash));
    }

    const sandbox::State after = sandbox::capture();
    sandbox::expect_nothing_created(before, after);
    EXPECT_EQ(sandbox::exists(clientd::kProcessTable), c.scenario.table && c.table_stays);
    EXPECT_EQ(sandbox::exists(clientd::kRequesterQueue), has(c.scenario, clientd::kRequesterQueue) && c.requester_stays);
    // Slots are compared only when a table can still be read afterwards.
    if (after.slots) {
        EXPECT_EQ(*after.slots, expected_slots(c, crash));
    }
    // A live client's queue must survive in every case.
    for (const std::int32_t pid : crash.live) {
        EXPECT_TRUE(sandbox::queue_exists(pid)) << "live pid " << pid;
    }
    for (const std::int32_t pid : crash.queues) {
        // Only queues of gone pids are judged, and against the case's gone_queues_stay.
        if (std::find(crash.gone.begin(), crash.gone.end(), pid) != crash.gone.end()) {
            EXPECT_EQ(sandbox::queue_exists(pid), c.gone_queues_stay) << "gone pid " << pid;
        }
    }
}

// Each test is named by its case's name field.
INSTANTIATE_TEST_SUITE_P(Scenarios, Sweep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SweepCase> &info) { return info.param.name; });

}  // namespace

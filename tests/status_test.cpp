// zizirive-status, end to end: the built command against real kernel
// objects, run by each kind of caller. Every case proves that it changed
// nothing (every object's id, key and mode, every slot); most then run
// zizirive as the same caller and check that the run did exactly what the
// report said it would.
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "expected.h"
#include "json.h"
#include "prediction.h"
#include "sandbox.h"
#include "status_inventory.h"

namespace {

using clientd::Client;
using clientd::Crash;
using expected::text;
using sandbox::Caller;

// Base pid for stranded queues and raw slots. Cases also use the pids just above it: StatusCaps
// makes queues for kFreePid to kFreePid + 4096, and StatusUserNames makes them for kFreePid + 1 to
// + 6. Its queue key always comes from clientd::client_queue_key, so it depends on the anchor.
constexpr std::int32_t kFreePid = 30001;  // far above what a test's namespace hands out
// Creator uid that crash_by_another_user gives every object. The refusal cases also make it an
// owner, so that a caller without CAP_IPC_OWNER or CAP_SYS_ADMIN meets the kernel's owner and mode
// checks.
constexpr uid_t kOtherUser = 1000;

// One row of the Status table. ReportsWithoutChangingAnything uses its members in a fixed order:
// before_crash, making the scenario (inside or outside the pid namespace), before_run, faults, the
// snapshot, dangling the anchor, the text and JSON runs, the comparisons, check, and last the run
// named by verify_with. Members left at their defaults switch their step off.
struct StatusCase {
    const char *name;
    clientd::Scenario scenario;
    // Compared with the exit status of both the text and the JSON run, and with the report's own
    // exit_status member.
    int status;                                  // expected exit status
    // Only the part of the text after its last-but-one newline is compared with this. An empty
    // summary means standard output must be empty and the text report's "  ! " warning lines are
    // not looked for.
    std::string summary;                         // the text report's last line; "" when none is printed
    // Matched index by index against the JSON report's warnings array, whose size must equal this
    // list's. When a summary is expected, each full JSON warning must also appear in the text
    // report on a line of its own after "  ! ".
    std::vector<std::string> warnings = {};      // each warning holds its fragment, in order, and no more
    // Runs after the general checks and before any verifying run. It gets the parsed JSON report
    // and the Crash, so it can compare against the pids the scenario actually got.
    std::function<void(const json::Value &, const Crash &)> check = {};
    // Null means the report is only read and no zizirive run follows. "-d" makes
    // expect_run_matches judge the run as destructive; any other argument is judged as a default
    // run.
    const char *verify_with = nullptr;           // zizirive's argument for the run that checks the report
    // False makes the scenario with clientd::make_crash from the test's own process, outside the
    // commands' pid namespace. The table's creator then shows as pid 0 to the commands.
    bool made_inside = true;                     // the daemon's objects made from inside the pid namespace
    // The case is skipped when sandbox::why_no_caller gives a reason for this caller. The
    // verifying run uses the same caller, so the report's predictions are checked against the same
    // kernel permissions.
    Caller caller = Caller::root;
    // Called with the Crash after before_run, so the settings can name pids the scenario handed
    // out. The result is the environment of both status runs and of the verifying run alike.
    std::function<std::vector<std::string>(const Crash &)> faults = {};
    std::function<void()> before_crash = {};
    std::function<void(const Crash &)> before_run = {};
    // The link is dangled only around the two status runs. It is brought back before the state is
    // compared and before any verifying run.
    bool anchor_missing = false;  // a dangling link during the runs, kept by inode and brought back
    // Lists under /proc/sysvipc that the status runs see hidden by a file. The cases expect "it
    // does not begin with the kernel's header" for them.
    std::vector<std::string> masked_by_file = {};
    // Lists that cannot be opened during the status runs. The cases expect "No such process" as
    // the reason.
    std::vector<std::string> unopenable = {};
    // Lists hidden by a directory during the status runs. They open, but reading fails with "Is a
    // directory".
    std::vector<std::string> masked_by_folder = {};
    // Pairs of a path and the text that takes its place for the status runs. The verifying run is
    // given none of these, so it sees the real lists.
    std::vector<std::pair<std::string, std::string>> replaced = {};
    std::vector<std::string> text_holds = {};  // fragments of the text report
    std::string err = "";                      // standard error holds this; "" : it is empty
    // An empty err is compared exactly in any case; this member makes a non-empty err exact as
    // well, rather than a fragment.
    bool err_is_all = false;                   // err is the whole of standard error
    std::vector<std::string> err_holds = {};   // fragments of standard error besides err
};

// Lets googletest name a failing parameter by its name alone. The std::function members could not
// be printed in a readable way.
void PrintTo(const StatusCase &c, std::ostream *out) { *out << c.name; }

// Wraps one "NAME=value" setting as the environment list that RunOptions takes.
std::vector<std::string> fault(const std::string &setting) { return {setting}; }

// Runs act in a child of the test's pid namespace; its pid as the namespace
// sees it.
// An id wider than the five columns the kernel gives it.
constexpr uid_t kWide = 1234567;

// Forks; the child runs act and then writes its own pid, as the test's pid namespace sees it,
// through a pipe; the parent reads it. If pipe fails, -1 is returned. If act ends the child with
// _exit, the child writes nothing, the read meets end of file, and the result is -1. Callers store
// the result in g_sender or g_receiver, so a failed act shows up later as a mismatch in the
// report's sender or receiver.
std::int64_t in_the_namespace(const std::function<void()> &act) {
    int channel[2];
    if (pipe(channel) != 0) return -1;
    const pid_t child = fork();
    // The child only runs act and reports; it leaves through _exit, never returning into the
    // googletest process.
    if (child == 0) {
        act();
        const pid_t own = getpid();
        // The exit code tells whether the write succeeded; the parent does not look at it and
        // relies only on what it reads.
        _exit(write(channel[1], &own, sizeof own) == sizeof own ? 0 : 1);
    }
    // The parent drops its write end, so the read below sees end of file when the child dies
    // without writing.
    close(channel[1]);
    pid_t own = -1;
    // A short read counts as a failure, the same as end of file.
    if (read(channel[0], &own, sizeof own) != sizeof own) own = -1;
    close(channel[0]);
    // Reaps the child so that no zombie is left; its status is not needed.
    waitpid(child, nullptr, 0);
    return own;
}

// Set by before_run and read by the check functions of the same case. The check lambdas capture
// nothing, so the value has to be global. It keeps the last case's value across cases, so every
// case that reads it sets it first.
std::int64_t g_sender = -1;
// Pid of the process that last received from the queue; only StrandedQueueShowsItsEvidence sets
// and reads it.
std::int64_t g_receiver = -1;

// A stranded queue whose owner, group, creator and creator's group are all
// kWide, with three messages from a sender in the namespace (g_sender);
// after an ordinary queue, or as the first row of the list.
void make_wide_queue(bool after_ordinary) {
    // No slot holds kFreePid (the cases run without a table), so this queue is reported as
    // stranded.
    const key_t key = clientd::client_queue_key(kFreePid);
    // An ordinary queue made first pushes the wide queue to the second row, so the parser has to
    // cope with a wide row that follows a narrow one.
    if (after_ordinary) {
        ASSERT_NO_FATAL_FAILURE(sandbox::make_queue_as(0, 0x51000000, 0666));
    }
    // The child takes every real, effective and saved id as kWide before making the queue, so
    // owner, group, creator and creator's group all read 1234567. If it cannot, it exits 1 and
    // g_sender becomes -1.
    g_sender = in_the_namespace([key] {
        if (setresgid(kWide, kWide, kWide) != 0 || setresuid(kWide, kWide, kWide) != 0) _exit(1);
        sandbox::make_queue(key, 3);
    });
}

// The kernel writes ids of seven digits in columns of five: the rest of
// the row moves to the right, farther at each.
void check_wide_queue(const json::Value &report, const Crash &) {
    // Only the wide queue counts as stranded: the ordinary queue's key is no client key.
    ASSERT_EQ(report["stranded_queues"].array.size(), 1U);
    const json::Value &queue = report["stranded_queues"][0];
    // The whole seven-digit uid must be read, although it spills over its five-column cell and
    // shifts the rest of the row.
    EXPECT_EQ(queue["owner"].number, kWide);
    // No user name is expected for uid 1234567, so the JSON has null here rather than a guessed
    // name.
    EXPECT_TRUE(queue["owner_name"].is_null());
    EXPECT_EQ(queue["messages"].number, 3);
    // Bytes is the queue's cbytes column; each message make_queue sends holds 4 bytes, so 3 × 4 =
    // 12.
    EXPECT_EQ(queue["bytes"].number, 12) << "three messages of 4 bytes";
    EXPECT_EQ(queue["last_sender"].number, g_sender);
    // Nothing ever received from this queue, so the receiver is null rather than pid 0.
    EXPECT_TRUE(queue["last_receiver"].is_null());
    // A lower bound on the change time, so that a zero or a misread column fails.
    EXPECT_GT(queue["changed"].number, 1700000000);
    // The queue was made during this test, so its age stays under a minute.
    EXPECT_LT(queue["age_seconds"].number, 60);
}

// The queue of pid, with messages in it, whether or not a slot leads to it.
void make_queue_of(std::int32_t pid, int messages) { sandbox::make_queue(clientd::client_queue_key(pid), messages); }

// Every object under a key of the anchor gets this owner and group, and
// keeps its mode, as an administrator's IPC_SET would leave it.
void give_everything_to(uid_t uid) {
    // Objects under IPC_PRIVATE have no key to be found by, so only keyed objects are given away.
    // The owner and group change while each object keeps its mode.
    for (const clientd::Object &object : clientd::list_objects())
        if (object.key != IPC_PRIVATE) sandbox::set_owner(object.kind, object.key, uid, uid, object.mode);
}

// Shared by many cases. Five fixed resources (the table apart), four clients (gone with a queue,
// gone without one, live, gone with a queue) and a raw slot 5 holding pid 47. That gives 5 clients
// in the report, 4 fixed resources a default run removes (all but the requester queue), 2 client
// queues and 4 freed slots (three gone clients and pid 47).
const clientd::Scenario kCrash{
    .resources = {clientd::kLaunchWait, clientd::kRequesterWait, clientd::kStatsFileMap, clientd::kSrvrStatsFileMap,
                  clientd::kRequesterQueue},
    .clients = {Client::gone, Client::gone_without_queue, Client::live, Client::gone},
    .raw_slots = {{5, 47}}};

// The crash, every object made by another user with mode.
clientd::Scenario crash_by_another_user(mode_t mode) {
    // A copy of kCrash: only the mode and creator change, so the counts in the refusal summaries
    // stay those of kCrash.
    clientd::Scenario scenario = kCrash;
    scenario.mode = mode;
    scenario.creator = kOtherUser;
    return scenario;
}

// Summary of a namespace without a table and with one queue under kFreePid's key: no run touches
// it, and it is left for an administrator, giving exit status 3.
const std::string kOneStrandedSummary =
    "Summary: a default run would change nothing; -d would add nothing; 1 stranded client queue to check and remove "
    "by hand.";

// Counts traced from kCrash: 4 fixed resources and the 2 queues of the gone clients with queues, 4
// slots (three gone clients and pid 47). The live client's slot is kept. Only -d removes the table
// and the requester queue.
const std::string kCrashSummary =
    "Summary: a default run would remove 4 fixed resources and 2 client queues and free 4 slots; -d would also "
    "remove the process table and the requester queue.";

// Objects the caller may read but neither write nor remove.
const std::string kAllRefusedSummary =
    "Summary: a default run would change nothing; it would fail to remove 4 fixed resources; -d would add nothing "
    "and would fail to remove 2 more.";

// Objects the caller may use but not remove: the gone clients' queues stay,
// stranded once their slots are freed.
const std::string kRemovalsRefusedSummary =
    "Summary: a default run would free 4 slots; it would fail to remove 4 fixed resources; it would leave 2 client "
    "queues stranded; -d would add nothing and would fail to remove 2 more.";

// The client entry of slot, or a failure.
const json::Value *client_in(const json::Value &report, std::size_t slot) {
    // A linear search on the slot number. A miss adds a non-fatal failure and returns null, so
    // callers need ASSERT_NE before they dereference.
    for (const json::Value &client : report["clients"].array)
        if (client["slot"].number == static_cast<std::int64_t>(slot)) return &client;
    ADD_FAILURE() << "no client in slot " << slot;
    return nullptr;
}

// The name is no std::string: a reference returned beside a temporary
// string is what GCC 14's -Wdangling-reference warns of.
const json::Value &resource_named(const json::Value &report, const char *name) {
    // Throws when no resource has the name; the exception fails the test that called it.
    for (const json::Value &resource : report["resources"].array)
        if (resource["name"].string == name) return resource;
    throw std::runtime_error(std::string("no resource ") + name);
}

// Every resource is refused at the given step and errno. Since the table cannot be attached, the
// sweep is not reached and every client is kept. With nothing removable, would_clean is false,
// whatever the default summary would otherwise count.
void expect_all_refused(const json::Value &report, const char *step, int err) {
    // Each resource also carries its name in the trace, so a failure names the one that broke the
    // rule.
    for (const json::Value &resource : report["resources"].array) {
        SCOPED_TRACE(resource["name"].string);
        EXPECT_EQ(resource["destructive"].string, "refused");
        EXPECT_EQ(resource["obstacle"]["step"].string, step);
        EXPECT_EQ(resource["obstacle"]["errno"].number, err);
    }
    // Without an attached table no slot is read for freeing, so the sweep is not reached.
    EXPECT_FALSE(report["sweep_reached"].boolean);
    for (const json::Value &client : report["clients"].array) EXPECT_EQ(client["action"].string, "keep");
    EXPECT_FALSE(report["would_clean"].boolean);
}

// The caller may look objects up and use them but not remove them. The fixed resources fail at the
// "remove" step, and the table can still be attached, so the sweep runs. Each gone client's slot
// is freed while its queue removal fails with errno 1 (EPERM), which leaves kCrash's 2 gone
// clients' queues stranded.
void expect_removals_refused(const json::Value &report, const Crash &crash) {
    EXPECT_EQ(resource_named(report, "LaunchWait semaphore")["default"].string, "refused");
    EXPECT_EQ(resource_named(report, "LaunchWait semaphore")["obstacle"]["step"].string, "remove");
    EXPECT_EQ(resource_named(report, "process table")["destructive"].string, "refused");
    EXPECT_TRUE(report["sweep_reached"].boolean);
    // clientd::client_slot(0) is the slot of the scenario's first client, the gone client that has
    // a queue.
    const json::Value *gone = client_in(report, clientd::client_slot(0));
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ((*gone)["pid"].number, crash.gone[0]);
    EXPECT_EQ((*gone)["action"].string, "free-slot");
    EXPECT_EQ((*gone)["obstacle"]["errno"].number, 1);
    EXPECT_EQ(report["default_run"]["queues_stranded"].number, 2);
}

// Each row becomes one instance of ReportsWithoutChangingAnything and is named by its name member.
const std::vector<StatusCase> kCases = {
    {.name = "CrashedDaemonAgainstADefaultRun",
     .scenario = kCrash,
     .status = 1,
     .summary = kCrashSummary,
     .check =
         [](const json::Value &report, const Crash &crash) {
             // Four scenario clients and the raw slot 5 holding pid 47.
             ASSERT_EQ(report["clients"].array.size(), 5U);
             const json::Value *pid47 = client_in(report, 5);
             ASSERT_NE(pid47, nullptr);
             EXPECT_EQ((*pid47)["pid"].number, 47);
             EXPECT_EQ((*pid47)["action"].string, "free-slot");
             // Pid 47's client key equals the requester queue's key, so the report never looks a
             // queue up for it and only frees the slot.
             EXPECT_TRUE((*pid47)["queue"]["id"].is_null()) << "pid 47's queue is the requester queue";
             const json::Value *live = client_in(report, clientd::client_slot(2));
             ASSERT_NE(live, nullptr);
             EXPECT_EQ((*live)["pid"].number, crash.live[0]);
             EXPECT_EQ((*live)["state"].string, "live");
             // A live pid's lookup succeeds, so no errno is recorded.
             EXPECT_TRUE((*live)["errno"].is_null());
             EXPECT_EQ((*live)["action"].string, "keep");
             const json::Value *gone = client_in(report, clientd::client_slot(0));
             ASSERT_NE(gone, nullptr);
             EXPECT_EQ((*gone)["state"].string, "gone");
             // errno 3 (ESRCH): the pid's lookup says no such process, which is what makes it
             // gone.
             EXPECT_EQ((*gone)["errno"].number, 3);
             // The gone client's queue was made by the scenario empty, so it shows 0 messages.
             EXPECT_EQ((*gone)["queue"]["messages"].number, 0);
             EXPECT_EQ((*gone)["action"].string, "remove-queue");
             // Root with both capabilities meets nothing that stops the removal.
             EXPECT_TRUE((*gone)["obstacle"].is_null());
             const json::Value *without = client_in(report, clientd::client_slot(1));
             ASSERT_NE(without, nullptr);
             // The client gone without a queue has neither an id nor a message count, only a slot
             // to free.
             EXPECT_TRUE((*without)["queue"]["id"].is_null());
             EXPECT_TRUE((*without)["queue"]["messages"].is_null());
             EXPECT_EQ((*without)["action"].string, "free-slot");
             EXPECT_EQ(report["caller"]["uid"].number, 0);
             EXPECT_TRUE(report["caller"]["cap_ipc_owner"].boolean);
             EXPECT_TRUE(report["caller"]["cap_sys_admin"].boolean);
             EXPECT_TRUE(report["complete"].boolean);
         },
     .verify_with = "-v",
     .text_holds = {"As a run by this caller meets them: uid 0, CAP_IPC_OWNER yes, CAP_SYS_ADMIN yes\n"}},
    {.name = "CrashedDaemonAgainstADestructiveRun",
     .scenario = kCrash,
     .status = 1,
     .summary = kCrashSummary,
     .verify_with = "-d"},
    {.name = "NothingLeftBehind",
     .scenario = {.table = false},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would add nothing.",
     .check =
         [](const json::Value &report, const Crash &) {
             // The six resources in the order the report must list them, each with its kind's
             // word.
             const std::vector<std::pair<std::string, std::string>> six = {
                 {"LaunchWait semaphore", "semaphore"}, {"RequesterWait semaphore", "semaphore"},
                 {"StatsFileMap shmem", "segment"},     {"SrvrStatsFileMap shmem", "segment"},
                 {"process table", "segment"},          {"requester queue", "queue"}};
             // Even when absent, every fixed resource is listed, always six.
             ASSERT_EQ(report["resources"].array.size(), six.size());
             for (std::size_t n = 0; n < six.size(); ++n) {
                 const json::Value &resource = report["resources"][n];
                 EXPECT_EQ(resource["name"].string, six[n].first);
                 EXPECT_EQ(resource["kind"].string, six[n].second);
                 EXPECT_EQ(resource["default"].string, "absent");
                 EXPECT_TRUE(resource["id"].is_null());
                 EXPECT_FALSE(resource["key"].is_null()) << "the key is known while the anchor is usable";
             }
             // No table, so no clients are read.
             EXPECT_TRUE(report["clients"].array.empty());
             EXPECT_FALSE(report["would_clean"].boolean);
         },
     .verify_with = "-d",
     .text_holds = {"  none: there is no process table\n"}},
    {.name = "RunningDaemonWithLiveClientsOnly",
     .scenario = {.resources = {clientd::kRequesterQueue}, .clients = {Client::live, Client::live}},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would also remove the process table and the "
                "requester queue.",
     .verify_with = "-v"},
    {.name = "InaccessibleClientVetoesDestruction",
     .scenario = {.resources = {clientd::kLaunchWait, clientd::kRequesterQueue},
                  .clients = {Client::gone},
                  .raw_slots = {{500, kFreePid}}},
     .status = 1,
     .summary = "Summary: a default run would remove 1 fixed resource and 1 client queue and free 1 slot; -d would "
                "add nothing: an inaccessible client vetoes it.",
     .warnings = {"pid 30001 (slot 500) cannot be inspected (errno 1)"},
     .check =
         [](const json::Value &report, const Crash &) {
             // The veto reaches only the table and the requester queue; the fixed resources -d
             // removes still go.
             EXPECT_EQ(resource_named(report, "LaunchWait semaphore")["destructive"].string, "remove")
                 << "the veto keeps the table and the requester queue only";
             EXPECT_EQ(resource_named(report, "process table")["destructive"].string, "keep");
             EXPECT_EQ(resource_named(report, "requester queue")["destructive"].string, "keep");
             // Slot 500 holds kFreePid, which the fault library answers with EPERM (errno 1).
             const json::Value *hidden = client_in(report, 500);
             ASSERT_NE(hidden, nullptr);
             EXPECT_EQ((*hidden)["state"].string, "no-access");
             EXPECT_EQ((*hidden)["errno"].number, 1);
             // A pid that cannot be inspected may still run, so even -d keeps its slot.
             EXPECT_EQ((*hidden)["action"].string, "keep");
         },
     .verify_with = "-d",
     .faults = [](const Crash &) { return fault(text("ZIZIRIVE_FAULT_GETPGID=%d:1", kFreePid)); }},
    {.name = "UnknownPidIsKeptWithItsErrno",
     .scenario = {.raw_slots = {{10, kFreePid}}},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would also remove the process table.",
     .check =
         [](const json::Value &report, const Crash &) {
             // The fault library answers kFreePid with EINVAL (errno 22), which says nothing
             // certain about the pid.
             const json::Value *client = client_in(report, 10);
             ASSERT_NE(client, nullptr);
             EXPECT_EQ((*client)["state"].string, "unknown");
             EXPECT_EQ((*client)["errno"].number, 22);
             // An unknown state is kept, as any state that is not certainly gone.
             EXPECT_EQ((*client)["action"].string, "keep");
         },
     .verify_with = "-v",
     .faults = [](const Crash &) { return fault(text("ZIZIRIVE_FAULT_GETPGID=%d:22", kFreePid)); }},
    {.name = "LoneStrandedQueueIsLeftForHands",
     .scenario = {.resources = {clientd::kRequesterQueue}, .clients = {Client::live}},
     .status = 3,
     .summary = "Summary: a default run would change nothing; -d would also remove the process table and the "
                "requester queue; 1 stranded client queue to check and remove by hand.",
     .check =
         [](const json::Value &report, const Crash &) {
             // The live client's queue, the requester queue and a key that
             // decodes beyond pid_max are no stranded queues.
             ASSERT_EQ(report["stranded_queues"].array.size(), 1U);
             // The single stranded row is kFreePid's queue, with the key derived for that pid.
             const json::Value &queue = report["stranded_queues"][0];
             EXPECT_EQ(queue["pid"].number, kFreePid);
             EXPECT_EQ(queue["key"].number, clientd::client_queue_key(kFreePid));
             EXPECT_EQ(queue["messages"].number, 2);
             // The id must be the one the kernel gave the queue under that key.
             EXPECT_EQ(queue["id"].number, clientd::find_object(clientd::Kind::queue, clientd::client_queue_key(kFreePid)));
             // A stranded queue is only reported, so on its own it makes no run clean and
             // would_clean stays false.
             EXPECT_FALSE(report["would_clean"].boolean) << "no run removes a stranded queue";
         },
     .verify_with = "-d",
     .before_run =
         [](const Crash &) {
             // Two messages, which the check reads back from the row.
             make_queue_of(kFreePid, 2);
             // A queue under the key INT_MAX derives. The existing comment above the check says it
             // decodes beyond pid_max, so it must not be listed.
             make_queue_of(INT_MAX, 0);
         }},
    {.name = "StrandedQueueShowsItsEvidence",
     .scenario = {.table = false},
     .status = 3,
     .summary = kOneStrandedSummary,
     .check =
         [](const json::Value &report, const Crash &) {
             // Only the queue made under kFreePid's key is listed.
             ASSERT_EQ(report["stranded_queues"].array.size(), 1U);
             const json::Value &queue = report["stranded_queues"][0];
             EXPECT_EQ(queue["owner"].number, 65534);
             // Uid 65534 has a user name in the sandbox; the report prints the name beside the
             // number.
             EXPECT_EQ(queue["owner_name"].string, "nobody");
             EXPECT_EQ(queue["messages"].number, 2);
             // The receiver takes one of the three 4-byte messages, which leaves 2 messages and 8
             // bytes.
             EXPECT_EQ(queue["bytes"].number, 8) << "two messages of 4 bytes";
             // The sender and receiver pids are as the test's pid namespace sees them, which is
             // also the namespace the status command runs in.
             EXPECT_EQ(queue["last_sender"].number, g_sender);
             EXPECT_EQ(queue["last_receiver"].number, g_receiver);
             EXPECT_GE(queue["age_seconds"].number, 0);
             EXPECT_LT(queue["age_seconds"].number, 60);
             // A lower bound on the change time, so that an unread column (0) fails.
             EXPECT_GT(queue["changed"].number, 1700000000);
         },
     .before_run =
         [](const Crash &) {
             // Made by uid 65534 with mode 0666, so that the namespace children running as root
             // can send and receive.
             const key_t key = clientd::client_queue_key(kFreePid);
             // The queue exists first, so make_queue in the child adds messages to it and records
             // the child as last sender.
             ASSERT_NO_FATAL_FAILURE(sandbox::make_queue_as(65534, key, 0666));
             // A sender of three messages and a receiver of one, both in
             // the namespace, where the inventory sees their pids.
             g_sender = in_the_namespace([key] { sandbox::make_queue(key, 3); });
             // A separate child receives, so the last receiver is a different pid from the last
             // sender.
             g_receiver = in_the_namespace([key] {
                 // The layout the kernel expects for a message: a long type followed by the text.
                 struct {
                     long type;
                     char text[4];
                 } message{};
                 // IPC_NOWAIT keeps the receive from blocking if the queue were empty. Type 0
                 // takes the first message, and its size is the 4 bytes of text.
                 msgrcv(msgget(key, 0), &message, sizeof message.text, 0, IPC_NOWAIT);
             });
         },
     .text_holds = {"nobody (65534)   2         8         <1m"}},
    {.name = "NumbersWiderThanTheirColumnsAreReadInFull",
     .scenario = {.table = false},
     .status = 3,
     .summary = kOneStrandedSummary,
     .check = check_wide_queue,
     .before_run = [](const Crash &) { make_wide_queue(true); },
     .text_holds = {"1234567          3         12        <1m"}},
    {.name = "NumbersWiderThanTheirColumnsInTheFirstRow",
     .scenario = {.table = false},
     .status = 3,
     .summary = kOneStrandedSummary,
     .check = check_wide_queue,
     .before_run = [](const Crash &) { make_wide_queue(false); }},
    {.name = "StrandedQueueWithoutATable",
     .scenario = {.table = false},
     .status = 3,
     .summary = kOneStrandedSummary,
     .check = [](const json::Value &report,
                 const Crash &) { EXPECT_EQ(report["stranded_queues"].array.size(), 1U); },
     .verify_with = "-d",
     .before_run = [](const Crash &) { make_queue_of(kFreePid, 0); }},
    {.name = "GoneClientInTheLastSlotBesideAStrandedQueue",
     .scenario = {.raw_slots = {{999, kFreePid}}},
     .status = 1,
     .summary = "Summary: a default run would remove 1 client queue and free 1 slot; -d would also remove the "
                "process table; 1 stranded client queue to check and remove by hand.",
     .check =
         [](const json::Value &report, const Crash &) {
             // kFreePid is held by slot 999, so its queue belongs to a client; only kFreePid + 1's
             // queue, which no slot holds, is stranded.
             ASSERT_EQ(report["stranded_queues"].array.size(), 1U);
             EXPECT_EQ(report["stranded_queues"][0]["pid"].number, kFreePid + 1);
             // The last slot of the table is read as any other, and its gone pid's queue is
             // removed.
             EXPECT_EQ((*client_in(report, 999))["action"].string, "remove-queue");
         },
     .verify_with = "-v",
     .before_run =
         [](const Crash &) {
             // The queue that slot 999's gone pid leads to.
             make_queue_of(kFreePid, 0);
             // The queue of a pid that no slot holds: the stranded one.
             make_queue_of(kFreePid + 1, 0);
         }},
    {.name = "StrandedQueueOfTheLargestPid",
     .scenario = {.table = false},
     .status = 3,
     .summary = kOneStrandedSummary,
     .check = [](const json::Value &report,
                 const Crash &) { EXPECT_EQ(report["stranded_queues"][0]["pid"].number, 4194303); },
     .before_run =
         [](const Crash &) {
             // The largest pid_max makes 4194303 the largest possible pid, so its queue is still a
             // pid's.
             sandbox::set_pid_max(4194304);
             make_queue_of(4194303, 0);
             // The pid queue one past the bound must not be listed, so the report lists exactly
             // the one at 4194303.
             make_queue_of(4194304, 0);  // no pid's: pids stop below the largest pid_max
         }},
    // A client's pid from before pid_max was lowered is a pid all the same.
    {.name = "StrandedQueueAboveALoweredPidMax",
     .scenario = {.table = false},
     .status = 3,
     .summary = kOneStrandedSummary,
     .check = [](const json::Value &report,
                 const Crash &) { EXPECT_EQ(report["stranded_queues"][0]["pid"].number, 30000); },
     .before_run =
         [](const Crash &) {
             // Lowering pid_max below 30000 must not turn the older pid 30000 into a non-pid.
             sandbox::set_pid_max(20000);
             // Expected to be listed as stranded with pid 30000.
             make_queue_of(30000, 0);
         }},
    {.name = "ManyPrivateQueuesAreNoneOfTheDaemons",
     .scenario = {.clients = {Client::live}},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would also remove the process table.",
     .check = [](const json::Value &report,
                 const Crash &) { EXPECT_TRUE(report["stranded_queues"].array.empty()); },
     .verify_with = "-d",
     .before_run =
         [](const Crash &) {
             // Private queues have key IPC_PRIVATE, so none derive a pid and none is stranded,
             // however many there are.
             for (int n = 0; n < 40; ++n) ASSERT_NE(msgget(IPC_PRIVATE, IPC_CREAT | 0600), -1);
         }},
    {.name = "ForeignSemaphoreUnderTheStatisticsKey",
     .scenario = {.table = false},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would add nothing.",
     .check =
         [](const json::Value &report, const Crash &) {
             // The object under the statistics key is a semaphore, not a segment, so the segment
             // is absent.
             EXPECT_EQ(resource_named(report, "StatsFileMap shmem")["default"].string, "absent");
         },
     .verify_with = "-v",
     .before_run =
         [](const Crash &) {
             // Any semaphore set under the shared-memory resource's key is another program's; a
             // run must leave it alone.
             ASSERT_NE(semget(clientd::resource_key(clientd::kStatsFileMap), 1, IPC_CREAT | 0666), -1);
         }},
    {.name = "ShortTableLeavesTheSlotsUnknown",
     .scenario = {.table_bytes = 2000, .raw_slots = {{3, kFreePid}}},
     .status = 2,
     .summary = "Summary: a default run would change nothing; -d would add nothing and would fail to remove 1 more; "
                "the report is incomplete (see the warnings).",
     .warnings = {"the process table is 2000 bytes, not 4000", "no queue is called stranded"},
     .check =
         [](const json::Value &report, const Crash &) {
             // A table shorter than its expected size is not read for slots, so no client is
             // listed.
             EXPECT_TRUE(report["clients"].array.empty());
             // Without the slots, no queue can be known to be unheld, so none is called stranded.
             EXPECT_TRUE(report["stranded_queues"].array.empty());
             const json::Value &table = resource_named(report, "process table");
             EXPECT_EQ(table["size"].number, 2000);
             EXPECT_EQ(table["destructive"].string, "refused");
             // errno 22 (EINVAL) stands for the size mismatch that keeps -d from removing this
             // table.
             EXPECT_EQ(table["obstacle"]["errno"].number, 22);
             EXPECT_FALSE(report["complete"].boolean);
         },
     .verify_with = "-d",
     .before_run = [](const Crash &) { make_queue_of(kFreePid, 0); },
     .err = "the process table is 2000 bytes"},
    // A queue under the key of a pid that may not be inspected is no
    // stranded queue: that process may still run.
    {.name = "QueueOfAPidThatMayNotBeInspectedIsNotStranded",
     .scenario = {.table = false},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would add nothing.",
     .check = [](const json::Value &report, const Crash &) { EXPECT_EQ(report["stranded_total"].number, 0); },
     .faults = [](const Crash &) { return fault(text("ZIZIRIVE_FAULT_GETPGID=%d:1", kFreePid)); },
     .before_run = [](const Crash &) { make_queue_of(kFreePid, 0); }},
    {.name = "TableAttachedByAnotherProcess",
     .scenario = {},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would also remove the process table.",
     .warnings = {"the process table is attached by 1 other process: the Client daemon or a client may still be "
                  "running; -d would make it terminate"},
     .check = [](const json::Value &report,
                 const Crash &) { EXPECT_EQ(resource_named(report, "process table")["attached"].number, 1); },
     .before_run =
         [](const Crash &) { sandbox::hold_table_attached(); },
     .text_holds = {"  none: every slot is free\n"}},
    // A healthy running daemon: its semaphores and segment are its own, so
    // nothing is left over (0), though a run would remove them and the
    // report says so; the manual's "zizirive-status >/dev/null || ..."
    // stays silent. A gone client's queue under it is a leftover (1).
    {.name = "HealthyRunningDaemonIsNothingLeft",
     .scenario = {.resources = {clientd::kLaunchWait, clientd::kStatsFileMap}, .clients = {Client::live, Client::live}},
     .status = 0,
     .summary = "Summary: a default run would remove 2 fixed resources; -d would also remove the process table.",
     .warnings = {"the process table is attached by 1 other process"},
     .check =
         [](const json::Value &report, const Crash &) {
             // The table is held attached by another process, which the report takes as a running
             // daemon.
             EXPECT_TRUE(report["daemon_running"].boolean);
             // The daemon's own fixed resources are still counted as what a default run removes.
             EXPECT_EQ(report["default_run"]["fixed_removed"].number, 2);
         },
     .before_run = [](const Crash &) { sandbox::hold_table_attached(); },
     .text_holds = {"The Client daemon looks alive"}},
    {.name = "GoneClientUnderARunningDaemonIsALeftover",
     .scenario = {.resources = {clientd::kLaunchWait}, .clients = {Client::live, Client::gone}},
     .status = 1,
     .summary = "Summary: a default run would remove 1 fixed resource and 1 client queue and free 1 slot; -d would "
                "also remove the process table.",
     .warnings = {"the process table is attached by 1 other process"},
     .before_run = [](const Crash &) { sandbox::hold_table_attached(); }},
    // A fixed resource that the caller may not remove is the running
    // daemon's own, not a leftover for an administrator (3).
    {.name = "RefusalUnderARunningDaemonIsNoLeftover",
     .scenario = {.resources = {clientd::kLaunchWait}, .creator = kOtherUser, .clients = {Client::live}},
     .status = 0,
     .summary = "Summary: a default run would change nothing; it would fail to remove 1 fixed resource; -d would "
                "add nothing and would fail to remove 1 more.",
     .warnings = {"the process table is attached by 1 other process",
                  "a run would fail to remove the LaunchWait semaphore: its lookup needs read and write permission"},
     .caller = Caller::root_without_caps,
     .before_run =
         [](const Crash &) {
             // Owned by kOtherUser with mode 0600, so root without capabilities cannot even look
             // the semaphore up. The table then stays held, making the daemon look alive, which
             // turns the refusal from a leftover into its own resource.
             sandbox::set_owner(clientd::Kind::semaphore, clientd::resource_key(clientd::kLaunchWait), kOtherUser,
                                kOtherUser, 0600);
             sandbox::hold_table_attached();
         }},
    {.name = "EveryWarningKindStaysWhenOneKindAbounds",
     .scenario = {.raw_slots = {{0, 40001},  {1, 40002},  {2, 40003},  {3, 40004},  {4, 40005},  {5, 40006},
                                {6, 40007},  {7, 40008},  {8, 40009},  {9, 40010},  {10, 40011}, {11, 40012},
                                {12, 40013}, {13, 40014}, {14, 40015}, {15, 40016}, {16, 40017}}},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would add nothing: an inaccessible client vetoes it.",
     .warnings = {"the process table is attached by 1 other process",
                  "pid 40001 (slot 0) cannot be inspected (errno 1): it may still run, and it vetoes -d, which then "
                  "keeps the process table and the requester queue (and 16 more like it)"},
     .faults =
         [](const Crash &) {
             // Builds "ZIZIRIVE_FAULT_GETPGID=40001:1,40002:1,...,40017:1": the first entry goes
             // without a comma and each later one with. That gives 17 pids with EPERM, and the one
             // warning counts 16 more like it while other kinds of warning stay.
             std::string pids = "ZIZIRIVE_FAULT_GETPGID=";
             for (int pid = 40001; pid <= 40017; ++pid) pids += text("%s%d:1", pid == 40001 ? "" : ",", pid);
             return fault(pids);
         },
     .before_run =
         [](const Crash &) { sandbox::hold_table_attached(); }},
    // The test's process, outside the commands' pid namespace, makes the
    // table: its creator shows as pid 0, and a gone client's pid means
    // nothing there. No slot is judged, by the report or by the run.
    {.name = "TableMadeOutsideThePidNamespace",
     .scenario = {.clients = {Client::gone, Client::live}},
     .status = 2,
     .summary = "Summary: a default run would change nothing; -d would add nothing: an inaccessible client vetoes "
                "it; the report is incomplete (see the warnings).",
     .warnings = {"the process table was made in another pid namespace (its creator shows as pid 0)",
                  "no queue is called stranded: whether a queue's pid is gone is known only"},
     .check =
         [](const json::Value &report, const Crash &) {
             // Both scenario clients live in slots the report must list, yet neither may be judged
             // gone or live.
             for (const std::size_t slot : {clientd::client_slot(0), clientd::client_slot(1)}) {
                 const json::Value *client = client_in(report, slot);
                 ASSERT_NE(client, nullptr);
                 EXPECT_EQ((*client)["state"].string, "not-judged");
                 // No lookup is made for a slot that is not judged, so there is no errno.
                 EXPECT_TRUE((*client)["errno"].is_null());
                 EXPECT_EQ((*client)["action"].string, "keep");
             }
             // Slots that are not judged veto -d, so the table is kept.
             EXPECT_EQ(resource_named(report, "process table")["destructive"].string, "keep");
         },
     .verify_with = "-d",
     .made_inside = false,
     .err = "no queue is called stranded"},
    // Made outside and held inside: each says why no slot is judged.
    {.name = "TableMadeOutsideAndHeldInside",
     .scenario = {.clients = {Client::gone}},
     .status = 2,
     .summary = "Summary: a default run would change nothing; -d would add nothing: an inaccessible client vetoes "
                "it; the report is incomplete (see the warnings).",
     .warnings = {"the process table is attached by 1 other process",
                  "the process table was made in another pid namespace (its creator shows as pid 0)",
                  "no queue is called stranded: whether a queue's pid is gone is known only"},
     .made_inside = false,
     .before_run = [](const Crash &) { sandbox::hold_table_attached(); },
     .err = "no queue is called stranded"},
    // Under an anchor whose inode ends in ten zero bits, the slot value that
    // derives IPC_PRIVATE is a pid; the one that derives -1 is not.
    {.name = "SlotValuesDerivingReservedKeys",
     .scenario = {},
     .status = 1,
     .summary = "Summary: a default run would free 1 slot; -d would also remove the process table.",
     .warnings = {"slot 6 holds"},
     .check =
         [](const json::Value &report, const Crash &) {
             // Slot 5 holds the value whose queue key is IPC_PRIVATE. Under this anchor that value
             // is a pid, and its slot is freed, but no queue is looked up under the reserved key.
             const json::Value *reserved = client_in(report, 5);
             ASSERT_NE(reserved, nullptr);
             EXPECT_TRUE((*reserved)["queue"]["id"].is_null());
             EXPECT_EQ((*reserved)["action"].string, "free-slot");
             // The derived key is reported as 0 (IPC_PRIVATE) even though no id is looked up.
             EXPECT_EQ((*reserved)["queue"]["key"].number, 0);
             // Slot 6 holds the value whose key is -1; the report does not take it for a pid, so
             // the slot is kept.
             const json::Value *no_pid = client_in(report, 6);
             ASSERT_NE(no_pid, nullptr);
             EXPECT_EQ((*no_pid)["state"].string, "not-a-pid");
             EXPECT_EQ((*no_pid)["action"].string, "keep");
         },
     .verify_with = "-v",
     .before_crash = [] { sandbox::make_anchor_with_inode_bits(0); },
     .before_run =
         [](const Crash &) {
             // Slots set after the crash, so the raw values land in slots 5 and 6 whatever the
             // scenario wrote there.
             sandbox::set_slot(5, clientd::pid_of_queue_key(IPC_PRIVATE));
             sandbox::set_slot(6, clientd::pid_of_queue_key(static_cast<key_t>(-1)));
             // A queue under key -1 must not be taken for the slot's queue, nor removed.
             make_queue_of(clientd::pid_of_queue_key(static_cast<key_t>(-1)), 1);  // another program's, under -1
         }},
    {.name = "OnePidInThreeSlotsHasItsQueueRemovedOnce",
     .scenario = {.raw_slots = {{1, kFreePid}, {2, kFreePid}, {700, kFreePid}}},
     .status = 1,
     .summary = "Summary: a default run would remove 1 client queue and free 3 slots; -d would also remove the "
                "process table.",
     .check =
         [](const json::Value &report, const Crash &) {
             // The pid's queue is removed once, in its first slot; the later slots holding the
             // same pid are only freed.
             EXPECT_EQ((*client_in(report, 1))["action"].string, "remove-queue");
             EXPECT_EQ((*client_in(report, 2))["action"].string, "free-slot");
             EXPECT_EQ((*client_in(report, 700))["action"].string, "free-slot");
         },
     .verify_with = "-v",
     .before_run = [](const Crash &) { make_queue_of(kFreePid, 1); }},
    {.name = "OwnersModesAndWhatIsNotThere",
     .scenario = {.resources = {clientd::kLaunchWait, clientd::kRequesterQueue},
                  .clients = {Client::gone_without_queue}},
     .status = 1,
     .summary = "Summary: a default run would remove 1 fixed resource and free 1 slot; -d would also remove the "
                "process table and the requester queue.",
     .check =
         [](const json::Value &report, const Crash &) {
             // give_everything_to gave owner 1234, and the explicit set_owner gave mode 0667.
             const json::Value &launch = resource_named(report, "LaunchWait semaphore");
             EXPECT_EQ(launch["owner"].number, 1234);
             EXPECT_EQ(launch["mode"].number, 0667);
             // Only shared memory has an attach count; semaphores and queues report null.
             EXPECT_TRUE(launch["attached"].is_null()) << "a semaphore set has no attachments";
             EXPECT_TRUE(resource_named(report, "requester queue")["attached"].is_null());
             EXPECT_EQ(resource_named(report, "requester queue")["owner"].number, 1234);
             // The table exists but nothing holds it, so its count is 0 rather than null.
             EXPECT_EQ(resource_named(report, "process table")["attached"].number, 0);
             // An absent resource has no owner, which is null rather than 0.
             EXPECT_TRUE(resource_named(report, "StatsFileMap shmem")["owner"].is_null());
             const json::Value *client = client_in(report, clientd::client_slot(0));
             ASSERT_NE(client, nullptr);
             // The client gone without a queue keeps null id and message count, also with the
             // owners changed.
             EXPECT_TRUE((*client)["queue"]["id"].is_null());
             EXPECT_TRUE((*client)["queue"]["messages"].is_null());
         },
     .verify_with = "-d",
     .before_run =
         [](const Crash &) {
             // Gives every keyed object to 1234 first. The LaunchWait semaphore's mode is set
             // after this call, so it ends as 0667.
             give_everything_to(1234);
             // The odd mode 0667 makes the printed mode distinguishable from the scenario's
             // default.
             sandbox::set_owner(clientd::Kind::semaphore, clientd::resource_key(clientd::kLaunchWait), 1234, 1234,
                                0667);
         },
     .text_holds = {"LaunchWait semaphore     present  0          0x"}},

    // The callers: each meets the kernel's own rules, and the report says
    // what the kernel will refuse.
    {.name = "NobodyMayReadButNeitherWriteNorRemove",
     .scenario = [] {
         // kCrash made readable (0644) by all, so uid 65534 may read the table but not write or
         // attach it.
         clientd::Scenario readable = kCrash;
         readable.mode = 0644;
         return readable;
     }(),
     .status = 3,
     .summary = kAllRefusedSummary,
     .warnings = {"a run cannot attach the process table, so no client is swept: its lookup needs read and write "
                  "permission for uid 65534 through mode 0644 (owner 0, group 0) or CAP_IPC_OWNER",
                  "a run would fail to remove the LaunchWait semaphore: its lookup needs read and write permission "
                  "for uid 65534"},
     .check =
         [](const json::Value &report, const Crash &) {
             // errno 13 (EACCES): the lookup asks for read and write permission, which mode 0644
             // gives only the owner.
             expect_all_refused(report, "lookup", 13);
             // Reading the table's slots needs only read permission, so all 5 clients are still
             // listed.
             EXPECT_EQ(report["clients"].array.size(), 5U) << "read permission is enough to read the table";
             EXPECT_EQ(report["caller"]["uid"].number, 65534);
             EXPECT_FALSE(report["caller"]["cap_ipc_owner"].boolean);
         },
     .verify_with = "-d",
     .caller = Caller::nobody},
    {.name = "RootWithoutCapabilitiesAndAnotherUsersObjects",
     .scenario = crash_by_another_user(0644),
     .status = 3,
     .summary = kAllRefusedSummary,
     .warnings = {"a run cannot attach the process table, so no client is swept: its lookup needs read and write "
                  "permission for uid 0 through mode 0644 (owner 1000, group 1000) or CAP_IPC_OWNER in the IPC "
                  "namespace (errno 13)",
                  "(and 4 more like it)"},
     .check =
         [](const json::Value &report, const Crash &) {
             // Uid 0 without CAP_IPC_OWNER is held to the mode bits, and 0644 owned by uid 1000
             // gives it no write.
             expect_all_refused(report, "lookup", 13);
             EXPECT_EQ(report["caller"]["uid"].number, 0);
             EXPECT_FALSE(report["caller"]["cap_ipc_owner"].boolean);
             EXPECT_FALSE(report["caller"]["cap_sys_admin"].boolean);
         },
     .verify_with = "-d",
     .caller = Caller::root_without_caps,
     .text_holds = {"As a run by this caller meets them: uid 0, CAP_IPC_OWNER no, CAP_SYS_ADMIN no\n"}},
    {.name = "UserNamespaceRootAndAnotherUsersObjects",
     .scenario = crash_by_another_user(0644),
     .status = 3,
     .summary = kAllRefusedSummary,
     .warnings = {"(owner 65534, group 65534)", "a run would fail to remove the LaunchWait semaphore"},
     .check =
         [](const json::Value &report, const Crash &) {
             // Refused as for root without capabilities, but the owners read as the overflow uid
             // 65534.
             expect_all_refused(report, "lookup", 13);
             // Uid 1000 has no mapping in the caller's user namespace, so it shows as 65534.
             EXPECT_EQ(resource_named(report, "process table")["owner"].number, 65534)
                 << "uid 1000 is not mapped in the caller's user namespace";
         },
     .verify_with = "-d",
     .caller = Caller::userns_root},
    {.name = "RootWithoutCapabilitiesMayUseButNotRemove",
     .scenario = crash_by_another_user(0666),
     .status = 1,
     .summary = kRemovalsRefusedSummary,
     .warnings = {"a run would fail to remove the LaunchWait semaphore: its removal needs uid 0 to be its owner "
                  "(1000) or creator (1000) or CAP_SYS_ADMIN",
                  "the queue of gone pid"},
     .check = expect_removals_refused,
     .verify_with = "-v",
     .caller = Caller::root_without_caps,
     .text_holds = {"free slot; queue stays (errno 1)"}},
    {.name = "UserNamespaceRootMayUseButNotRemove",
     .scenario = crash_by_another_user(0666),
     .status = 1,
     .summary = kRemovalsRefusedSummary,
     .warnings = {"its removal needs uid 0 to be its owner (65534) or creator (65534) or CAP_SYS_ADMIN",
                  "a run frees the slot, and the queue is then stranded (and 1 more like it)"},
     .check = expect_removals_refused,
     .verify_with = "-d",
     .caller = Caller::userns_root},
    {.name = "UnmappedCallerCannotKnowAndSaysSo",
     .scenario = crash_by_another_user(0644),
     .status = 2,
     .summary = "Summary: a default run would change what cannot be known here; whether -d would remove the "
                "process table is unknown; whether -d would remove the requester queue is unknown; the report is "
                "incomplete (see the warnings).",
     .warnings = {"whether a run may remove the LaunchWait semaphore cannot be known here"},
     .check =
         [](const json::Value &report, const Crash &) {
             // An unmapped caller's uid cannot be given, so it is null.
             EXPECT_TRUE(report["caller"]["uid"].is_null());
             EXPECT_FALSE(report["complete"].boolean);
             // Whether a run can attach the table is unknown, so the sweep is neither reached nor
             // unreached.
             EXPECT_TRUE(report["sweep_reached"].is_null());
             for (const json::Value &resource : report["resources"].array)
                 EXPECT_EQ(resource["destructive"].string, "unknown") << resource["name"].string;
             // Every client's action is unknown, since what a run may do to it cannot be known.
             for (const json::Value &client : report["clients"].array) EXPECT_EQ(client["action"].string, "unknown");
             // A default run keeps the table whether or not it attaches it.
             EXPECT_EQ(resource_named(report, "process table")["default"].string, "keep");
         },
     .verify_with = "-d",
     .caller = Caller::userns_unmapped,
     .err = "cannot be known here"},
    {.name = "NobodyAndATableItCannotRead",
     .scenario = {.mode = 0600, .clients = {Client::gone}},
     .status = 2,
     .summary = "Summary: a default run would change nothing; -d would add nothing and would fail to remove 1 more; "
                "the report is incomplete (see the warnings).",
     .warnings = {"the process table cannot be read (Permission denied)", "no queue is called stranded",
                  "a run cannot attach the process table"},
     .check =
         [](const json::Value &report, const Crash &) {
             // Mode 0600 owned by root keeps uid 65534 from reading the table, so no slot is read.
             EXPECT_TRUE(report["clients"].array.empty());
             // The table cannot be attached, so -d's removal of it is refused.
             EXPECT_EQ(resource_named(report, "process table")["destructive"].string, "refused");
         },
     .verify_with = "-d",
     .caller = Caller::nobody,
     .err = "the process table cannot be read"},

    // Lists of /proc/sysvipc that cannot be read.
    {.name = "MaskedQueueListIsNamed",
     .scenario = kCrash,
     .status = 2,
     .summary = "Summary: a default run would remove 4 fixed resources and free 4 slots; -d would also remove the "
                "process table; whether -d would remove the requester queue is unknown; the report is incomplete "
                "(see the warnings).",
     .warnings = {"cannot read /proc/sysvipc/msg (it does not begin with the kernel's header)"},
     .check =
         [](const json::Value &report, const Crash &) {
             // With the queue list unreadable, the requester queue cannot be found, so -d's action
             // on it is unknown.
             EXPECT_EQ(resource_named(report, "requester queue")["destructive"].string, "unknown");
             // A default run keeps the requester queue and the table whatever the lists show.
             EXPECT_EQ(resource_named(report, "requester queue")["default"].string, "keep");
             EXPECT_EQ(resource_named(report, "process table")["default"].string, "keep");
             // The gone client's slot is still freed; only whether its queue exists is unknown,
             // stopping at the lookup step.
             EXPECT_EQ((*client_in(report, clientd::client_slot(0)))["obstacle"]["step"].string, "lookup")
                 << "whether the gone client has a queue is unknown";
             // The three gone clients' queues (pid 47's is never looked up).
             EXPECT_EQ(report["default_run"]["unknown"].number, 3);
             // -d adds the requester queue to the three unknown client queues: 3 + 1 = 4.
             EXPECT_EQ(report["destructive_run"]["unknown"].number, 4) << "and the requester queue";
             EXPECT_FALSE(report["complete"].boolean);
         },
     .masked_by_file = {"/proc/sysvipc/msg"},
     .text_holds = {"requester queue          unknown ", "unknown: the queues cannot be listed"},
     .err = "zizirive-status: cannot read /proc/sysvipc/msg"},
    // A segment of 5 GiB and 100 bytes (making it reserves no memory): its
    // size is told whole, on a 32-bit machine too.
    {.name = "SegmentPastFourGiB",
     .scenario = {.resources = {clientd::kStatsFileMap}, .table = false, .stats_bytes = (5ULL << 30) + 100},
     .status = 1,
     .summary = "Summary: a default run would remove 1 fixed resource; -d would add nothing.",
     .check =
         [](const json::Value &report, const Crash &) {
             // 5 × 1073741824 + 100 = 5368709220 bytes, which needs more than 32 bits.
             EXPECT_EQ(resource_named(report, "StatsFileMap shmem")["size"].number, (5LL << 30) + 100);
         },
     .verify_with = "-v",
     .text_holds = {"5368709220 bytes"}},
    // Both kinds of leftovers for an administrator: the status says so.
    {.name = "StrandedQueueAndARefusalAreLeftForHands",
     .scenario = {.resources = {clientd::kLaunchWait}, .table = false, .mode = 0600, .creator = kOtherUser},
     .status = 3,
     .summary = "Summary: a default run would change nothing; it would fail to remove 1 fixed resource; -d would add "
                "nothing; 1 stranded client queue to check and remove by hand.",
     .warnings = {"a run would fail to remove the LaunchWait semaphore"},
     .verify_with = "-v",
     .caller = Caller::root_without_caps,
     .before_run = [](const Crash &) { make_queue_of(kFreePid, 1); }},
    {.name = "MaskedSegmentListLeavesTheTableUnknown",
     .scenario = {.clients = {Client::live, Client::gone}},
     .status = 2,
     .summary = "Summary: a default run would change what cannot be known here; whether -d would remove the "
                "process table is unknown; the report is incomplete (see the warnings).",
     .warnings = {"cannot read /proc/sysvipc/shm (it does not begin with the kernel's header)",
                  "no queue is called stranded"},
     .check =
         [](const json::Value &report, const Crash &) {
             // Without the segment list the table is unknown, so no slot is read and no queue can
             // be called unheld.
             EXPECT_TRUE(report["stranded_queues"].array.empty()) << "the slots that lead to the queues are unknown";
             // Whether the table can be attached is unknown, so the sweep is null.
             EXPECT_TRUE(report["sweep_reached"].is_null());
         },
     .masked_by_file = {"/proc/sysvipc/shm"},
     .err = "cannot read /proc/sysvipc/shm",
     // Every warning of a gap reaches standard error, each of its kind.
     .err_holds = {"zizirive-status: no queue is called stranded"}},
    // A list that opens but cannot be read ends in its reason, not a loop.
    {.name = "ListThatCannotBeReadIsNamed",
     .scenario = {.clients = {Client::gone}},
     .status = 2,
     .summary = "Summary: a default run would free 1 slot; -d would also remove the process table; whether -d would "
                "remove the requester queue is unknown; the report is incomplete (see the warnings).",
     .warnings = {"cannot read /proc/sysvipc/msg (Is a directory)"},
     .masked_by_folder = {"/proc/sysvipc/msg"},
     .err = "zizirive-status: cannot read /proc/sysvipc/msg (Is a directory)"},
    // A header that lacks one of the columns read is not the kernel's.
    {.name = "HeaderWithoutAColumnIsNotTrusted",
     .scenario = {.clients = {Client::gone}},
     .status = 2,
     .summary = "Summary: a default run would free 1 slot; -d would also remove the process table; whether -d would "
                "remove the requester queue is unknown; the report is incomplete (see the warnings).",
     .warnings = {"cannot read /proc/sysvipc/msg (it does not begin with the kernel's header)"},
     .replaced = {{"/proc/sysvipc/msg",
                   "       key      msqid perms       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime "
                   "     ctime\n"}},
     .err = "zizirive-status: cannot read /proc/sysvipc/msg (it does not begin with the kernel's header)"},
    {.name = "EveryUnreadableListIsNamed",
     .scenario = kCrash,
     .status = 2,
     .summary = "Summary: a default run would remove 2 fixed resources and free 4 slots; -d would also remove the "
                "process table; whether -d would remove the requester queue is unknown; the report is incomplete "
                "(see the warnings).",
     .warnings = {"cannot read /proc/sysvipc/sem (No such process); cannot read /proc/sysvipc/msg (it does not "
                  "begin with the kernel's header)"},
     .masked_by_file = {"/proc/sysvipc/msg"},
     .unopenable = {"/proc/sysvipc/sem"},
     .err = "/proc/sysvipc/sem (No such process); cannot read /proc/sysvipc/msg"},
    // A link that leads nowhere: the anchor is there, and unusable.
    {.name = "DanglingAnchorCannotBeInspected",
     .scenario = kCrash,
     .status = 2,
     .summary = "",
     .warnings = {"cannot use /var/xarncli/shared: No such file or directory: no key can be derived"},
     .check =
         [](const json::Value &report, const Crash &) {
             // A dangling link gives ENOENT when used, though the link itself is there.
             EXPECT_EQ(report["anchor"]["error"].string, "cannot use /var/xarncli/shared: No such file or directory");
             // The anchor's presence is unknown, not false: the link exists but cannot be used.
             EXPECT_TRUE(report["anchor"]["present"].is_null());
             EXPECT_TRUE(report["sweep_reached"].is_null()) << "whether a run attaches the table is unknown";
             // The case runs without --target, so no target is named.
             EXPECT_TRUE(report["namespaces"]["target"].is_null()) << "no --target";
             // The objects are there, but without a key none can be told
             // apart: unknown, never absent.
             for (const json::Value &resource : report["resources"].array) {
                 // Without the anchor no key can be derived, so every key is null.
                 EXPECT_TRUE(resource["key"].is_null());
                 EXPECT_EQ(resource["default"].string, "unknown");
                 EXPECT_EQ(resource["destructive"].string, "unknown");
             }
         },
     .anchor_missing = true,
     .err = "zizirive-status: cannot use /var/xarncli/shared: No such file or directory\n",
     .err_is_all = true},
};

// Whether the kernel objects and the slots are just as they were.
void expect_unchanged(const sandbox::State &before, const sandbox::State &after) {
    // Compares every object's id, key and mode and every slot from sandbox::capture.
    EXPECT_EQ(after.objects, before.objects) << "an object was made, changed or removed";
    EXPECT_EQ(after.slots, before.slots) << "a slot was written";
}

// The JSON report's top-level members in the exact order the report must write them; compared with
// the parsed report's order.
const std::vector<std::string> kMembers = {"anchor",         "resources",   "clients",         "stranded_queues",
                                           "by_hand",        "warnings",       "would_clean", "daemon_running",  "caller",
                                           "sweep_reached",  "stranded_total", "default_run", "destructive_run",
                                           "complete",       "exit_status", "namespaces"};

// Runs each StatusCase as its own test under the sandbox fixture.
class Status : public sandbox::Test, public ::testing::WithParamInterface<StatusCase> {};

// Takes the report twice, as text and as JSON, with the same options. It checks that neither run
// changed anything and that the two agree on exit status and standard error. It then checks the
// case's expectations and, if asked, makes a real run to check the predictions.
TEST_P(Status, ReportsWithoutChangingAnything) {
    const StatusCase &c = GetParam();
    // Callers that this host cannot provide are skipped, not failed.
    if (const std::string why = sandbox::why_no_caller(c.caller); !why.empty()) GTEST_SKIP() << why;
    // Only SegmentPastFourGiB asks for a segment that a 32-bit build might not make.
    if (!clientd::can_make_segment(c.scenario.stats_bytes))
        GTEST_SKIP() << "a 32-bit build cannot make a segment of " << c.scenario.stats_bytes
                     << " bytes, and there is no 64-bit perl to make it";
    // Default-constructed for scenarios whose making throws; ASSERT_NO_THROW then ends the test.
    Crash crash;
    // before_crash runs before the objects are made; SlotValuesDerivingReservedKeys uses it to set
    // the anchor's inode first.
    if (c.before_crash) {
        ASSERT_NO_FATAL_FAILURE(c.before_crash());
    }
    // Inside means in the commands' pid namespace, so the clients' pids mean the same to the
    // commands as to the scenario.
    ASSERT_NO_THROW(crash = c.made_inside ? sandbox::make_crash_inside(c.scenario) : clientd::make_crash(c.scenario));
    // before_run adds objects or slots after the crash, and they count in the snapshot taken
    // below.
    if (c.before_run) {
        ASSERT_NO_FATAL_FAILURE(c.before_run(crash));
    }
    // An empty environment when the case asks for no faults.
    const std::vector<std::string> env = c.faults ? c.faults(crash) : std::vector<std::string>{};
    // Taken before the anchor dangles, so it shows the state as made.
    const sandbox::State before = sandbox::capture();
    // The anchor is dangled after the snapshot and, below, brought back before the comparison, so
    // the whole round trip must leave the state as it was.
    if (c.anchor_missing) {
        ASSERT_NO_FATAL_FAILURE(sandbox::dangle_anchor());
    }

    // Only the status runs get the masked, unopenable and replaced lists; the verifying run below
    // sees the real /proc.
    sandbox::RunOptions options{.program = sandbox::Program::status,
                                .caller = c.caller,
                                .masked_by_file = c.masked_by_file,
                                .unopenable = c.unopenable,
                                .masked_by_folder = c.masked_by_folder,
                                .replaced = c.replaced,
                                .env = env};
    // The text run goes first and the JSON run second, so the text run's state is what the JSON
    // run then sees unchanged.
    const sandbox::Result as_text = sandbox::run_zizirive(options);
    options.args = {"--json"};
    const sandbox::Result as_json = sandbox::run_zizirive(options);
    // Brought back before the state is compared and before any verifying run, which needs a usable
    // anchor.
    if (c.anchor_missing) {
        ASSERT_NO_FATAL_FAILURE(sandbox::bring_anchor_back());
    }
    // Neither status run may have made, changed or removed an object, nor written a slot.
    expect_unchanged(before, sandbox::capture());

    EXPECT_EQ(as_json.status, c.status) << as_json.err;
    EXPECT_EQ(as_text.status, c.status) << as_text.err;
    // The two formats share one standard error; only standard output differs.
    EXPECT_EQ(as_json.err, as_text.err);
    // An empty err or an exact one is compared whole; otherwise err need only appear within
    // standard error.
    if (c.err.empty() || c.err_is_all)
        EXPECT_EQ(as_text.err, c.err);
    else
        EXPECT_NE(as_text.err.find(c.err), std::string::npos) << as_text.err;
    // With no summary expected, nothing may be printed on standard output.
    if (c.summary.empty()) {
        EXPECT_EQ(as_text.out, "");
    } else {
        // Searching from size - 2 skips the final newline, so last is the newline before the last
        // line. For "a\nSummary...\n" that is the newline after "a". A one-line output gives npos,
        // and npos + 1 wraps to 0, so the whole output is compared.
        const std::size_t last = as_text.out.rfind('\n', as_text.out.size() - 2);
        EXPECT_EQ(as_text.out.substr(last + 1), c.summary + "\n");
    }
    // Each expected fragment must be somewhere in standard error; the failure message prints the
    // whole of it.
    for (const std::string &fragment : c.err_holds)
        EXPECT_NE(as_text.err.find(fragment), std::string::npos) << fragment << "\nis not in\n" << as_text.err;
    // Each expected fragment must be somewhere in the text report.
    for (const std::string &fragment : c.text_holds)
        EXPECT_NE(as_text.out.find(fragment), std::string::npos) << fragment << "\nis not in\n" << as_text.out;
    json::Value report;
    // The JSON must parse in every case, a partial report included.
    ASSERT_NO_THROW(report = json::parse(as_json.out)) << as_json.out;
    // The members' order must be exact, not just the set of members.
    EXPECT_EQ(report.order, kMembers);
    // All six fixed resources are listed, even when they are unknown or absent.
    ASSERT_EQ(report["resources"].array.size(), 6U);
    EXPECT_EQ(report["exit_status"].number, c.status);
    // would_clean, the summary and the exit status tell the same: only a
    // namespace that could not be read in full (2) hides a clean-up (1).
    // A running daemon's own resources are the one thing a run cleans that
    // is no leftover.
    if (c.status != 2 && !report["daemon_running"].boolean) {
        EXPECT_EQ(report["would_clean"].boolean, c.status == 1);
    }
    // A summary that cannot know what a default run changes asks for a null would_clean.
    if (c.summary.find("would change what cannot be known here") != std::string::npos) {
        EXPECT_TRUE(report["would_clean"].is_null());
    } else if (!c.summary.empty()) {
        // Otherwise would_clean is true exactly when the summary does not say "would change
        // nothing".
        EXPECT_EQ(report["would_clean"].boolean, c.summary.find("would change nothing") == std::string::npos);
    }
    const std::vector<json::Value> &warnings = report["warnings"].array;
    // The counts must match before the warnings are compared by index.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << as_text.out << as_json.out;
    for (std::size_t n = 0; n < warnings.size(); ++n) {
        EXPECT_NE(warnings[n].string.find(c.warnings[n]), std::string::npos) << warnings[n].string;
        // A summary means a text report was printed, so every JSON warning must appear in it on a
        // line of its own.
        if (!c.summary.empty()) {
            EXPECT_NE(as_text.out.find("  ! " + warnings[n].string + "\n"), std::string::npos) << "not in the report";
        }
    }
    // The case's own checks, after the general ones.
    if (c.check) c.check(report, crash);

    if (c.verify_with != nullptr) {
        // The verifying run has the same caller and faults but no masks, so it meets the real
        // namespace the report predicted.
        const sandbox::RunOptions verify{.args = {c.verify_with}, .caller = c.caller, .env = env};
        // The view is built from the same options, so the snapshots see the table as that caller's
        // run does.
        const prediction::TableView view(verify);
        // Taken just before the run, so only the run's changes lie between the two snapshots.
        const prediction::Snapshot ready = prediction::snapshot(view);
        const sandbox::Result run = sandbox::run_zizirive(verify);
        EXPECT_EQ(run.status, 0) << run.err;
        // Checks each object and slot the run removed, freed or kept against the report's default
        // or destructive predictions.
        prediction::expect_run_matches(report, ready, prediction::snapshot(view),
                                       std::string(c.verify_with) == "-d");
    }
}

// Each test is named by its case's name.
INSTANTIATE_TEST_SUITE_P(Scenarios, Status, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

// No anchor at all: no Client daemon ever ran here. Objects of the same
// kinds are there, made under a removed anchor's keys, which no key leads
// to any more: the report says there is nothing, for every caller and in
// every format, and a run, -d too, finds and removes nothing.
using NoAnchor = sandbox::Test;

// Makes a crash and captures the state, then removes the anchor. The status command, as root and
// as nobody, in text and JSON, must report nothing to do. A real -d run must then also change
// nothing.
TEST_F(NoAnchor, IsAHealthyHostAndARunAgrees) {
    // Real objects exist in the namespace, so the report has to go by the missing anchor, not by
    // an empty namespace.
    ASSERT_NO_THROW(sandbox::make_crash_inside(
        {.resources = {clientd::kLaunchWait, clientd::kRequesterQueue}, .clients = {Client::gone, Client::live}}));
    // Captured before the anchor goes; the anchor is brought back before the final comparison.
    const sandbox::State before = sandbox::capture();
    ASSERT_NO_FATAL_FAILURE(sandbox::remove_anchor());
    // Both callers must see the same: no caller is told of objects it could not link to any key.
    for (const Caller caller : {Caller::root, Caller::nobody}) {
        SCOPED_TRACE(sandbox::caller_name(caller));
        const sandbox::Result as_text = sandbox::run_zizirive({.program = sandbox::Program::status, .caller = caller});
        EXPECT_EQ(as_text.status, 0) << as_text.err;
        EXPECT_EQ(as_text.err, "");
        EXPECT_NE(as_text.out.find("No Client daemon here: /var/xarncli/shared does not exist, so no key can be "
                                   "derived; a run finds and removes nothing\n"),
                  std::string::npos)
            << as_text.out;
        EXPECT_NE(as_text.out.find("\nSummary: a default run would change nothing; -d would add nothing.\n"),
                  std::string::npos)
            << as_text.out;
        // A missing anchor is no warning, so no WARNINGS section is printed.
        EXPECT_EQ(as_text.out.find("WARNINGS"), std::string::npos) << as_text.out;
        // Absent, with "-" for the key, since no key can be derived.
        EXPECT_NE(as_text.out.find("LaunchWait semaphore     absent   -"), std::string::npos) << as_text.out;
        const sandbox::Result as_json =
            sandbox::run_zizirive({.args = {"--json"}, .program = sandbox::Program::status, .caller = caller});
        EXPECT_EQ(as_json.status, 0) << as_json.err;
        json::Value report;
        ASSERT_NO_THROW(report = json::parse(as_json.out)) << as_json.out;
        // The anchor is certainly missing, so present is false rather than null, and error is
        // null.
        EXPECT_FALSE(report["anchor"]["present"].boolean);
        EXPECT_TRUE(report["anchor"]["error"].is_null());
        EXPECT_FALSE(report["would_clean"].boolean);
        EXPECT_FALSE(report["daemon_running"].boolean);
        EXPECT_TRUE(report["complete"].boolean);
        EXPECT_TRUE(report["clients"].array.empty());
        EXPECT_TRUE(report["stranded_queues"].array.empty());
        EXPECT_EQ(report["stranded_total"].number, 0);
        // Every count of both runs is 0: nothing is removed, freed, refused or unknown.
        for (const char *run : {"default_run", "destructive_run"})
            for (const char *count : {"fixed_removed", "queues_removed", "slots_freed", "refused", "unknown"})
                EXPECT_EQ(report[run][count].number, 0) << run << " " << count;
        for (const json::Value &resource : report["resources"].array) {
            EXPECT_TRUE(resource["id"].is_null()) << resource["name"].string;
            EXPECT_TRUE(resource["key"].is_null());
            EXPECT_EQ(resource["default"].string, "absent");
            EXPECT_EQ(resource["destructive"].string, "absent");
        }
    }
    // The run prints its key error yet exits 0; the final comparison shows it removed nothing.
    const sandbox::Result run = sandbox::run_zizirive({.args = {"-d"}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Error deriving key"), std::string::npos) << run.out;
    // Brought back so that capture compares with the same anchor as before.
    ASSERT_NO_FATAL_FAILURE(sandbox::bring_anchor_back());
    expect_unchanged(before, sandbox::capture());
}

// Caps on what is listed: every stranded queue is counted, as many as the
// storage holds are listed, and the rest are said.
struct CapCase {
    // Name of the googletest instance.
    const char *name;
    // How many stranded queues are made, from kFreePid upward.
    std::int32_t stranded;
    // The single warning expected, compared whole.
    std::string warning;  // "" : none
};

// Lets googletest name a failing parameter by its name.
void PrintTo(const CapCase &c, std::ostream *out) { *out << c.name; }

// Runs each CapCase under the sandbox fixture.
class StatusCaps : public sandbox::Test, public ::testing::WithParamInterface<CapCase> {};

// Makes c.stranded queues with no table, takes the report in JSON and as text, and checks that the
// count is whole while the list is capped at 4096.
TEST_P(StatusCaps, CountEverythingAndSayWhatIsNotListed) {
    const CapCase &c = GetParam();
    ASSERT_NO_THROW(sandbox::make_crash_inside({.table = false}));
    // One queue per pid from kFreePid, none held by a slot, so all are stranded.
    for (std::int32_t n = 0; n < c.stranded; ++n) ASSERT_NO_FATAL_FAILURE(make_queue_of(kFreePid + n, 0));

    const sandbox::Result run = sandbox::run_zizirive({.args = {"--json"}, .program = sandbox::Program::status});
    const sandbox::Result as_text = sandbox::run_zizirive({.program = sandbox::Program::status});

    // Only stranded queues are left, which no run removes: status 3.
    EXPECT_EQ(run.status, 3);
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(run.out));
    // The total counts every queue found, even those past the cap.
    EXPECT_EQ(report["stranded_total"].number, c.stranded);
    // The list holds at most 4096 entries: 4096 for the first case and 4096 for the second.
    EXPECT_EQ(report["stranded_queues"].array.size(), std::min<std::size_t>(c.stranded, 4096));
    if (c.warning.empty()) {
        EXPECT_TRUE(report["warnings"].array.empty());
    } else {
        ASSERT_EQ(report["warnings"].array.size(), 1U);
        EXPECT_EQ(report["warnings"][0].string, c.warning);
    }
    // The text summary counts all of them, not just the listed ones.
    EXPECT_NE(as_text.out.find(text("; %d stranded client queues to check", c.stranded)), std::string::npos);
    // The table lists what is stored, and says how many more there are.
    const std::string more = "  ... and 1 more, not listed\n";
    // The "and 1 more" line appears only when the count passes 4096: for 4097, not for 4096.
    EXPECT_EQ(as_text.out.find(more) != std::string::npos, c.stranded > 4096) << "the line of those not listed";
}

// 4096 is exactly the cap and 4097 one past it; only the second warns.
INSTANTIATE_TEST_SUITE_P(
    Limits, StatusCaps,
    ::testing::Values(CapCase{"AsManyStrandedQueuesAsAreListed", 4096, ""},
                      CapCase{"OneStrandedQueueMoreThanAreListed", 4097,
                              "4097 stranded queues were found; only the first 4096 are listed"}),
    [](const auto &info) { return std::string(info.param.name); });

// The whole text report, byte for byte, written out. Keys depend on the
// anchor's inode and device, so they are the one thing put in.
using StatusReport = sandbox::Test;

// Builds a crash with one client of each kind and two stranded queues. It runs the status command
// with faults for two pids and compares the whole text output byte for byte. Only the keys are put
// in, since they depend on the anchor.
TEST_F(StatusReport, TextIsExact) {
    // Gone and holding a queue with one message.
    constexpr std::int32_t kGone = 31001;
    // Gone without any queue.
    constexpr std::int32_t kGoneWithoutQueue = 31002;
    // Answered with EPERM by the fault library, so it cannot be inspected and vetoes -d.
    constexpr std::int32_t kHidden = 31003;
    // Answered with EINVAL, so its state is unknown (errno 22).
    constexpr std::int32_t kOdd = 31004;
    // One past the largest possible pid, so slot 6 is no pid.
    constexpr std::int32_t kPidMaxLimit = 4194304;
    // A value whose queue key would be IPC_PRIVATE: no pid on a tmpfs
    // anchor, whose inode sets its top bits.
    const std::int32_t reserved = clientd::pid_of_queue_key(IPC_PRIVATE);
    // Slot 0 holds pid 1, which is live; slot 3 holds 47, whose key is the requester queue's.
    // Slots 6, 7 and 8 hold values that are not pids.
    ASSERT_NO_THROW(sandbox::make_crash_inside(
        {.resources = {clientd::kRequesterWait, clientd::kRequesterQueue},
         .raw_slots = {{0, 1}, {1, kGone}, {2, kGoneWithoutQueue}, {3, 47}, {4, kHidden}, {5, kOdd},
                       {6, kPidMaxLimit}, {7, -1}, {8, reserved}}}));
    // Made after the crash, so LaunchWait gets semaphore id 1 after RequesterWait's 0. Its 2
    // semaphores are shown as "2 semaphores".
    ASSERT_NE(semget(clientd::resource_key(clientd::kLaunchWait), 2, IPC_CREAT | 0600), -1);
    // The requester queue already exists from the crash, so it keeps id 0 and gains 3 messages.
    ASSERT_NO_FATAL_FAILURE(sandbox::make_queue(clientd::resource_key(clientd::kRequesterQueue), 3));
    // Pid 1's queue, id 1, with no messages; shown beside the live client in slot 0.
    ASSERT_NO_FATAL_FAILURE(make_queue_of(1, 0));
    // kGone's queue, id 2, with one message; the only queue a default run removes.
    ASSERT_NO_FATAL_FAILURE(make_queue_of(kGone, 1));
    // Queue id 3 for a pid no slot holds, so it is stranded.
    ASSERT_NO_FATAL_FAILURE(make_queue_of(kFreePid, 0));
    // Queue id 4 with 2 messages of 4 bytes, shown as 2 and 8.
    ASSERT_NO_FATAL_FAILURE(make_queue_of(kFreePid + 1, 2));
    const sandbox::State before = sandbox::capture();

    // The text report, run as root with both capabilities, since no caller is given.
    const sandbox::Result run = sandbox::run_zizirive(
        {.program = sandbox::Program::status,
         .env = fault(text("ZIZIRIVE_FAULT_GETPGID=%d:1,%d:22", kHidden, kOdd))});

    // Reading must not change anything, even with every kind of client present.
    expect_unchanged(before, sandbox::capture());
    // A default run would clean (it would remove the two semaphores and kGone's queue), so the
    // status is 1.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    // Formats a key as the table prints it: "0x" and eight lowercase hex digits.
    const auto key = [](key_t value) { return text("0x%08x", static_cast<unsigned>(value)); };
    const std::string launch = key(clientd::resource_key(clientd::kLaunchWait));
    const std::string wait = key(clientd::resource_key(clientd::kRequesterWait));
    const std::string stats = key(clientd::resource_key(clientd::kStatsFileMap));
    const std::string server = key(clientd::resource_key(clientd::kSrvrStatsFileMap));
    const std::string table = key(clientd::resource_key(clientd::kProcessTable));
    const std::string requester = key(clientd::resource_key(clientd::kRequesterQueue));
    const std::string stranded_1 = key(clientd::client_queue_key(kFreePid));
    const std::string stranded_2 = key(clientd::client_queue_key(kFreePid + 1));
    // Ids: semaphore sets 0 (RequesterWait) and 1 (LaunchWait); the table
    // is segment 0; queues 0 (requester), then 1 to 4 in the order made.
    const std::string expected =
        "Client daemon IPC resources under /var/xarncli/shared\n"
        "As a run by this caller meets them: uid 0, CAP_IPC_OWNER yes, CAP_SYS_ADMIN yes\n"
        "\n"
        "The Client daemon is not running\n"
        "\n"
        "RESOURCE                 STATE    ID         KEY         OWNER  MODE  SIZE            ATTACHED  DEFAULT  -d\n"
        "LaunchWait semaphore     present  1          " + launch + "  0      0600  2 semaphores    -         remove   remove\n"
        "RequesterWait semaphore  present  0          " + wait + "  0      0666  1 semaphore     -         remove   remove\n"
        "StatsFileMap shmem       absent   -          " + stats + "  -      -     -               -         absent   absent\n"
        "SrvrStatsFileMap shmem   absent   -          " + server + "  -      -     -               -         absent   absent\n"
        "process table            present  0          " + table + "  0      0666  4000 bytes      0         keep     keep\n"
        "requester queue          present  0          " + requester + "  0      0666  3 messages      -         keep     keep\n"
        "\n"
        "CLIENTS (occupied slots of the process table)\n"
        "SLOT  PID         STATE               QUEUE                                  DEFAULT RUN\n"
        "0     1           live                id 1, 0 messages                       keep\n"
        "1     31001       gone                id 2, 1 message                        remove queue, free slot\n"
        "2     31002       gone                none                                   free slot\n"
        "3     47          gone                requester queue's key, not looked up   free slot\n"
        "4     31003       no access           none                                   keep\n"
        "5     31004       unknown (errno 22)  none                                   keep\n"
        "6     4194304     not a pid           none                                   keep\n"
        "7     -1          not a pid           none                                   keep\n" +
        text("8     %-11d not a pid           reserved key 0x00000000, not looked up keep\n", reserved) +
        "\n"
        "STRANDED CLIENT QUEUES (key of a gone pid that no slot holds: check each, then remove it)\n"
        "ID          KEY        PID         OWNER            MESSAGES  BYTES     AGE   SENDER   RECEIVER REMOVE WITH\n"
        "3           " + stranded_1 + " 30001       root (0)         0         0         <1m   -        -        ipcrm -q 3\n"
        "4           " + stranded_2 + " 30002       root (0)         2         8         <1m   -        -        ipcrm -q 4\n"
        "\n"
        "WARNINGS\n"
        "  ! slot 6 holds 4194304, which cannot be a pid (pids are 1 to 4194303): it is no client, and a run leaves it "
        "and looks nothing up for it (and 2 more like it)\n"
        "  ! pid 31003 (slot 4) cannot be inspected (errno 1): it may still run, and it vetoes -d, which then keeps "
        "the process table and the requester queue\n"
        "\n"
        "Summary: a default run would remove 2 fixed resources and 1 client queue and free 3 slots; -d would add "
        "nothing: an inaccessible client vetoes it; 2 stranded client queues to check and remove by hand.\n";
    // The expected text traces the counts. Two fixed resources go, one queue (kGone's), and three
    // slots are freed (kGone, kGoneWithoutQueue and 47). kHidden's veto means -d adds nothing. The
    // three non-pid slots share one warning with "and 2 more".
    EXPECT_EQ(run.out, expected);
}

// The command line of a modern Linux command.
struct OptionCase {
    // Name of the googletest instance.
    const char *name;
    // Arguments given to zizirive-status.
    std::vector<std::string> args;
    // Expected exit status.
    int status;
    // A non-empty value is a prefix of standard output, or the whole of it when whole is set.
    std::string out_starts;  // "" : nothing on standard output
    // A fragment that standard error must contain.
    std::string err_holds;   // "" : nothing on standard error
    // Where standard output goes: a file, a full device, a pipe whose reader has gone, or a closed
    // descriptor.
    sandbox::Output output = sandbox::Output::file;
    bool whole = false;      // out_starts is the whole output
};

// Lets googletest name a failing parameter by its name.
void PrintTo(const OptionCase &c, std::ostream *out) { *out << c.name; }

// Runs each OptionCase under the sandbox fixture.
class StatusOptions : public sandbox::Test, public ::testing::WithParamInterface<OptionCase> {};

// Runs zizirive-status with one command line against kCrash and checks exit status, output and
// standard error. Every case, help and errors included, must leave the namespace unchanged.
TEST_P(StatusOptions, FollowTheConventions) {
    const OptionCase &c = GetParam();
    // kCrash leaves things to clean, which is why a plain report such as -j exits 1.
    ASSERT_NO_THROW(sandbox::make_crash_inside(kCrash));
    // Captured so that even help, version and command-line errors are shown to change nothing.
    const sandbox::State before = sandbox::capture();
    const sandbox::Result run =
        sandbox::run_zizirive({.args = c.args, .program = sandbox::Program::status, .output = c.output});
    expect_unchanged(before, sandbox::capture());
    EXPECT_EQ(run.status, c.status);
    // A whole-output case and a case with nothing expected on standard output are compared
    // exactly; otherwise only the start is.
    if (c.out_starts.empty() || c.whole)
        EXPECT_EQ(run.out, c.out_starts);
    else
        EXPECT_EQ(run.out.substr(0, c.out_starts.size()), c.out_starts);
    // An empty err_holds means standard error must be empty.
    if (c.err_holds.empty())
        EXPECT_EQ(run.err, "");
    else
        EXPECT_NE(run.err.find(c.err_holds), std::string::npos) << run.err;
}

// The exact text --help must print; the long-help case compares the whole output with it.
const std::string kHelp =
    "Usage: zizirive-status [--json | --prometheus] [--output FILE] [--target PID]\n"
    "Show the Client daemon's System V IPC resources under /var/xarncli/shared,\n"
    "the clients in its process table, and what a zizirive run by the same\n"
    "caller would remove. Nothing is changed.\n"
    "\n"
    "  -j, --json         print one JSON object in place of the tables\n"
    "  -p, --prometheus   print Prometheus metrics (node_exporter's textfile format)\n"
    "  -o, --output FILE  write the report to FILE atomically, not to standard output\n"
    "  -t, --target PID   inspect the IPC and pid namespaces of process PID, with\n"
    "                     the anchor below its root directory\n"
    "  -h, --help         print this help and exit\n"
    "      --version      print the version and exit\n"
    "\n"
    "Exit status: 0 nothing is left over (a running daemon's own resources and\n"
    "no anchor at all are no leftovers); 1 a default run would remove or free\n"
    "leftovers; 2 something could not be inspected or predicted, or the command\n"
    "line is wrong (the reason is on standard error); 3 leftovers remain that no\n"
    "default run by this caller removes. See zizirive-status(1).\n";

// -d is zizirive's option, unknown to zizirive-status, so it is refused like any unknown option.
// Help wins over other options and operands. A write to a full device, a broken pipe or a closed
// standard output exits 2 and names the report, the help or the version.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, StatusOptions,
    ::testing::Values(OptionCase{"LongHelpIsTheWholeText", {"--help"}, 0, kHelp, "", sandbox::Output::file, true},
                      OptionCase{"ShortHelp", {"-h"}, 0, "Usage: zizirive-status [--json | --prometheus] [--output FILE] [--target PID]\n", ""},
                      OptionCase{"HelpWinsOverJson", {"--json", "--help"}, 0, "Usage: zizirive-status", ""},
                      OptionCase{"HelpAfterAnOperand", {"now", "--help"}, 0, "Usage: zizirive-status", ""},
                      OptionCase{"Version", {"--version"}, 0, "zizirive-status (zizirive) ", ""},
                      OptionCase{"ShortJson", {"-j"}, 1, "{\n  \"anchor\"", ""},
                      OptionCase{"UnknownOption", {"--bogus"}, 2, "", "Try 'zizirive-status --help'"},
                      OptionCase{"UnknownShortOption", {"-d"}, 2, "", "Try 'zizirive-status --help'"},
                      OptionCase{"Operand", {"now"}, 2, "", "unexpected argument 'now'"},
                      OptionCase{"ReportToAFullDevice", {"--json"}, 2, "", "zizirive-status: writing the report: No space left on device",
                                 sandbox::Output::full},
                      OptionCase{"HelpToAFullDevice", {"--help"}, 2, "", "zizirive-status: writing the help: No space left on device",
                                 sandbox::Output::full},
                      OptionCase{"VersionToAFullDevice", {"--version"}, 2, "", "writing the version: No space left",
                                 sandbox::Output::full},
                      OptionCase{"ReportToAReaderThatHasGone", {}, 2, "", "zizirive-status: writing the report: Broken pipe",
                                 sandbox::Output::broken_pipe},
                      OptionCase{"ReportWithoutStandardOutput", {}, 2, "", "zizirive-status: writing the report: Bad file descriptor",
                                 sandbox::Output::closed}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// --target: the inventory of a scenario in IPC, mount and pid namespaces of
// its own (a containerised daemon), taken from inside them and from outside
// with --target, is the same.
using StatusTarget = sandbox::Test;

// The report without the member that names the target.
std::string without_target(std::string report) {
    // Finds the target member by its name and a following space.
    const std::size_t at = report.find("\"target\": ");
    // A report without that member is compared as it is.
    if (at == std::string::npos) return report;
    // The end is the first closing brace after the member: the end of the namespaces object.
    const std::size_t end = report.find('}', at);
    // Erases from the member up to, not including, that brace. Both reports are cut the same way,
    // so any members after target in that object are also left out of the comparison.
    return report.erase(at, end - at);
}

// A process in new IPC, mount and pid namespaces makes a crash and takes the report from inside.
// The test then takes it from outside with --target and checks that the two match, apart from the
// target member. It also checks that the namespaces named are the daemon's.
TEST_F(StatusTarget, SeesWhatTheNamespacesOwnInventorySees) {
    // The "daemon": a process in namespaces of its own that makes a crash,
    // takes the inventory from inside, and waits.
    int channel[2];
    // The pipe carries the daemon's pid from the outer process and a ready byte from the daemon
    // itself.
    ASSERT_EQ(pipe(channel), 0);
    // outer stays in the test's pid namespace; unshare with CLONE_NEWPID only puts its later
    // children in the new one.
    const pid_t outer = fork();
    ASSERT_NE(outer, -1);
    if (outer == 0) {
        // Any failure ends the outer process with 1, and the test's reads then fail.
        if (unshare(CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(1);
        // The first child in the new pid namespace, so its own pid there is 1.
        const pid_t daemon = fork();
        if (daemon == 0) {
            // Making / private first keeps the mount of /proc below it from reaching the test's
            // mount namespace.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", 0, nullptr) != 0)
                _exit(1);
            try {
                // The crash is made in the new IPC namespace, so the test's namespace stays empty.
                clientd::make_crash({.resources = {clientd::kLaunchWait, clientd::kRequesterQueue},
                                     .clients = {Client::gone, Client::gone_without_queue},
                                     .raw_slots = {{7, 47}}});
            } catch (...) {
                _exit(2);
            }
            // The inside report is written to a file that the test reads later. The exec uses the
            // same binary as the outside run.
            const pid_t inventory = fork();
            if (inventory == 0) {
                // The file is opened in the daemon's mount namespace, so the test must see the
                // same /var/opt.
                const int out = open("/var/opt/inside.json", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(out, 1);
                execl("/var/opt/zizirive-status", "zizirive-status", "--json", nullptr);
                // Only reached if execl fails; 127 marks that.
                _exit(127);
            }
            // The report is finished before ready is sent, so the file is complete when the test
            // reads it.
            waitpid(inventory, nullptr, 0);
            const char ready = 1;
            // The ready byte tells the test that the namespaces and the report both exist.
            if (write(channel[1], &ready, 1) != 1) _exit(3);
            // Keeps the namespaces alive while the test inspects them from outside.
            pause();
            _exit(0);
        }
        // Its pid as the test's pid namespace sees it.
        if (write(channel[1], &daemon, sizeof daemon) != sizeof daemon) _exit(4);
        waitpid(daemon, nullptr, 0);
        _exit(0);
    }
    // The test drops its write end, so a dead writer shows up as a short read.
    close(channel[1]);
    pid_t daemon = -1;
    char ready = 0;
    ASSERT_EQ(read(channel[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    // Without the ready byte the daemon failed before its report, or its namespaces were never
    // made.
    ASSERT_EQ(read(channel[0], &ready, 1), 1) << "the daemon's namespaces were not made";
    close(channel[0]);
    // The scenario's objects live only in the daemon's IPC namespace.
    EXPECT_TRUE(clientd::list_objects().empty()) << "the scenario's objects are in this namespace";

    // The JSON report taken from outside.
    const sandbox::Result outside = sandbox::run_zizirive(
        {.args = {"--json", "--target", std::to_string(daemon)}, .program = sandbox::Program::status});
    // The text report taken from outside, to check its namespaces line.
    const sandbox::Result text = sandbox::run_zizirive(
        {.args = {"--target", std::to_string(daemon)}, .program = sandbox::Program::status});
    // The report the daemon wrote from inside its namespaces.
    const std::string inside = [] {
        std::ifstream in("/var/opt/inside.json");
        std::stringstream read;
        read << in.rdbuf();
        return read.str();
    }();
    // Each member of the JSON namespaces object mapped to the inode the kernel gives that
    // namespace.
    std::map<std::string, std::int64_t> inodes;
    // The outer process shares the daemon's IPC and mount namespaces. For pid, its
    // pid_for_children entry names the namespace it made for its children.
    for (const auto &[member, file] : {std::pair<const char *, const char *>{"ipc", "ipc"},
                                       {"mnt", "mnt"},
                                       {"pid", "pid_for_children"}}) {
        struct stat ns {};
        // Stat follows the namespace link, and the link's target inode is the namespace's number.
        ASSERT_EQ(stat(("/proc/" + std::to_string(outer) + "/ns/" + file).c_str(), &ns), 0) << file;
        inodes[member] = static_cast<std::int64_t>(ns.st_ino);
    }
    // Killed only after its /proc entries have been read, since the inodes come from them.
    kill(outer, SIGKILL);
    // The crash leaves things to clean, so 1.
    EXPECT_EQ(outside.status, 1) << outside.err;
    EXPECT_EQ(outside.err, "");
    ASSERT_FALSE(inside.empty());
    // Apart from the target member, the outside report must equal the inside one byte for byte.
    EXPECT_EQ(without_target(outside.out), without_target(inside));
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(outside.out));
    EXPECT_EQ(report["namespaces"]["target"].number, daemon);
    // The inodes named are the daemon's namespaces', as the kernel numbers
    // them (the outer process shares them, or made the pid namespace).
    for (const auto &[member, inode] : inodes) EXPECT_EQ(report["namespaces"][member].number, inode) << member;
    // Two scenario clients and the raw slot 7.
    EXPECT_EQ(report["clients"].array.size(), 3U);
    // The text report names the target pid and the three namespace inodes, as in the JSON.
    EXPECT_NE(text.out.find(expected::text("\nIn the namespaces of pid %d: ipc:[%lld] mnt:[%lld] pid:[%lld]\n", daemon,
                                           static_cast<long long>(report["namespaces"]["ipc"].number),
                                           static_cast<long long>(report["namespaces"]["mnt"].number),
                                           static_cast<long long>(report["namespaces"]["pid"].number))),
              std::string::npos)
        << text.out;
}

}  // namespace

namespace {

// One refused --target, tried in text, JSON and metrics.
struct TargetRefusal {
    const char *name;
    sandbox::Caller caller;
    // The format argument is put in front of these arguments.
    std::vector<std::string> args;  // --json and --prometheus are added in turn
    // The message expected on standard error; it starts with "zizirive-status: ".
    std::string err;
    // False when the command line is wrong: then nothing is printed on standard output in any
    // format.
    bool reports = true;  // the JSON and the metrics still say that nothing was inspected
};

// Lets googletest name a failing parameter by its name.
void PrintTo(const TargetRefusal &c, std::ostream *out) { *out << c.name; }

// Runs each TargetRefusal under the sandbox fixture.
class StatusTargetRefused : public sandbox::Test, public ::testing::WithParamInterface<TargetRefusal> {};

// Each refusal exits 2 with its reason on standard error in all three formats. The JSON and
// metrics still say that nothing was inspected, while the text prints nothing.
TEST_P(StatusTargetRefused, ExitsWithTheReason) {
    const TargetRefusal &c = GetParam();
    // Some object exists, so a report that showed nothing would still differ from one that skipped
    // inspection.
    ASSERT_NO_THROW(sandbox::make_crash_inside({.resources = {clientd::kLaunchWait}}));
    // The empty string stands for the plain text format.
    for (const char *format : {"", "--json", "--prometheus"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = c.args;
        // Only a non-empty format is put in front of the arguments.
        if (*format != '\0') args.insert(args.begin(), format);
        const sandbox::Result run =
            sandbox::run_zizirive({.args = args, .program = sandbox::Program::status, .caller = c.caller});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        // The text format, and every refusal with reports off, print nothing on standard output.
        if (!c.reports || *format == '\0') {
            EXPECT_EQ(run.out, "");
        } else if (std::string(format) == "--json") {
            json::Value report;
            ASSERT_NO_THROW(report = json::parse(run.out)) << run.out;
            EXPECT_EQ(report["exit_status"].number, 2);
            EXPECT_FALSE(report["complete"].boolean);
            // Nothing could be inspected, so no clean-up is claimed.
            EXPECT_FALSE(report["would_clean"].boolean);
            ASSERT_EQ(report["warnings"].array.size(), 1U);
            // The single warning is the error message without its "zizirive-status: " prefix.
            EXPECT_NE(report["warnings"][0].string.find(c.err.substr(std::strlen("zizirive-status: "))),
                      std::string::npos);
            // Without inspection no resource id is known, and both runs are unknown for each
            // resource.
            for (const json::Value &resource : report["resources"].array) {
                EXPECT_TRUE(resource["id"].is_null());
                EXPECT_EQ(resource["default"].string, "unknown");
                EXPECT_EQ(resource["destructive"].string, "unknown");
            }
        } else {
            // The metrics mark the failure, and the exit status matches the process's.
            EXPECT_NE(run.out.find("\nzizirive_inspection_success 0\n"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("\nzizirive_exit_status 2\n"), std::string::npos) << run.out;
            // A resource whose presence is unknown must not be given as a present-or-absent
            // sample.
            EXPECT_EQ(run.out.find("zizirive_resource_present{"), std::string::npos) << "unknown shown as a value";
        }
    }
}

// Nobody cannot open init's namespace files. Root without capabilities can open but not join. A
// missing pid has no /proc entry. "1x" is refused as a command line, with no report.
INSTANTIATE_TEST_SUITE_P(
    Refusals, StatusTargetRefused,
    ::testing::Values(
        TargetRefusal{"NobodyMayNotJoinInitsNamespaces", sandbox::Caller::nobody, {"--target", "1"},
                      "zizirive-status: cannot open /proc/1/ns/ipc: Permission denied"},
        TargetRefusal{"RootWithoutCapabilitiesMayNotJoin", sandbox::Caller::root_without_caps, {"--target", "1"},
                      "zizirive-status: cannot join the ipc namespace of pid 1: Operation not permitted"},
        TargetRefusal{"NoSuchProcess", sandbox::Caller::root, {"--target", "999999"},
                      "zizirive-status: cannot open /proc/999999/ns/ipc: No such file or directory"},
        TargetRefusal{"NotAPid", sandbox::Caller::root, {"--target", "1x"}, "zizirive-status: not a pid: '1x'", false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// User names are the system's text, not ours: in the table, a terminal's
// escape sequence and bytes that are not UTF-8 are printed escaped; in the
// JSON, escaped or replaced so that the document stays valid UTF-8, the
// uid kept beside. Two owners, two names: none is taken for another's.
// A target that runs chrooted, with an anchor of its own below its root:
// its keys come from that anchor, which the caller's own does not give.
TEST_F(StatusTarget, TakesTheKeysFromTheAnchorBelowAChrootedTargetsRoot) {
    // The target's root directory; its own anchor lies below it.
    constexpr char kRoot[] = "/var/opt/chrooted";
    // Holds the daemon that the sandbox started in its own pid and IPC namespaces, chrooted.
    sandbox::RunningDaemon daemon;
    ASSERT_NO_THROW(daemon = sandbox::start_daemon_in_own_pid_namespace(
                        {.resources = {clientd::kLaunchWait}, .clients = {Client::gone}},
                        {.own_ipc_namespace = true, .root = kRoot, .own_anchor = true}));
    // The key the target's anchor gives for LaunchWait, made with ftok from the anchor's path
    // below the chroot.
    const key_t key = ftok((std::string(kRoot) + clientd::kAnchorPath).c_str(), clientd::kLaunchWait.project);
    ASSERT_NE(key, -1);
    // The two anchors must give different keys, or the test could not tell which anchor was used.
    ASSERT_NE(key, clientd::resource_key(clientd::kLaunchWait)) << "the two anchors give the same keys";
    const sandbox::Result status = sandbox::run_zizirive(
        {.args = {"--json", "--target", std::to_string(daemon.pid)}, .program = sandbox::Program::status});
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(status.out)) << status.err;
    // The gone client's queue and the LaunchWait semaphore are leftovers, so 1.
    EXPECT_EQ(status.status, 1) << status.err;
    const json::Value &launch = resource_named(report, "LaunchWait semaphore");
    // The key is the target's, not the one the caller's own anchor gives.
    EXPECT_EQ(launch["key"].number, key);
    EXPECT_FALSE(launch["id"].is_null()) << "the target's LaunchWait semaphore is not found";
    EXPECT_EQ(launch["default"].string, "remove");
    ASSERT_EQ(report["clients"].array.size(), 1U);
    // The gone client's queue is found under the key derived from the target's anchor.
    EXPECT_EQ(report["clients"][0]["action"].string, "remove-queue");
}

// A lookup of the target's anchor that a rename or a mount elsewhere raced
// with (EAGAIN, from the fault library) is tried again; one that races
// every time is an anchor that cannot be used, never a wait for ever.
struct RaceCase {
    // Name of the googletest instance.
    const char *name;
    // How many times the fault library makes the anchor's lookup fail with EAGAIN.
    int races;
    // Expected exit status.
    int status;
};

// Lets googletest name a failing parameter by its name.
void PrintTo(const RaceCase &c, std::ostream *out) { *out << c.name; }

// Runs each RaceCase under the sandbox fixture.
class StatusTargetRaces : public sandbox::Test, public ::testing::WithParamInterface<RaceCase> {};

// The target's anchor lookup fails with EAGAIN the given number of times. A few failures must be
// retried until it succeeds; failing every time must end as an unusable anchor.
TEST_P(StatusTargetRaces, AreTriedAgain) {
    const RaceCase &c = GetParam();
    sandbox::RunningDaemon daemon;
    ASSERT_NO_THROW(daemon = sandbox::start_daemon_in_own_pid_namespace(
                        {.resources = {clientd::kLaunchWait}}, {.own_ipc_namespace = true, .root = "/var/opt/raced"}));
    const sandbox::Result status =
        sandbox::run_zizirive({.args = {"--json", "--target", std::to_string(daemon.pid)},
                               .program = sandbox::Program::status,
                               .env = fault(text("ZIZIRIVE_FAULT_OPENAT2_RACES=%d", c.races))});
    // 0 after a few races; 2 when the lookup never succeeds.
    EXPECT_EQ(status.status, c.status) << status.err;
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(status.out)) << status.err;
    // The retries are bounded: a lookup that fails every time is reported with EAGAIN's text.
    if (c.status == 2) {
        EXPECT_EQ(report["anchor"]["error"].string, "cannot use /var/xarncli/shared: Resource temporarily unavailable");
        EXPECT_TRUE(report["anchor"]["present"].is_null());
    } else {
        // The daemon runs: its semaphore is its own, nothing left over (0).
        EXPECT_FALSE(resource_named(report, "LaunchWait semaphore")["id"].is_null()) << status.out;
    }
}

// Three races are absorbed by retrying. A million stands for failing every time, and the run must
// end with status 2 rather than wait on.
INSTANTIATE_TEST_SUITE_P(Anchor, StatusTargetRaces,
                         ::testing::Values(RaceCase{"AFewTimes", 3, 0}, RaceCase{"EveryTime", 1000000, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

using StatusUserNames = sandbox::Test;

// Six uids whose passwd names hold control bytes, bytes that are not UTF-8, a quote, a backslash
// and valid UTF-8. Each owns one stranded queue. The table must print each name escaped with its
// uid beside, and the JSON must carry each uid's own name.
TEST_F(StatusUserNames, AreEscapedInTheTableAndValidInTheJson) {
    ASSERT_NO_THROW(sandbox::make_crash_inside({.table = false}));
    {
        // Written to a file that is then bind-mounted over /etc/passwd, so the commands see these
        // names.
        std::ofstream passwd("/var/opt/passwd", std::ios::binary);
        passwd << "root:x:0:0:root:/root:/bin/sh\n"
               << "bad\xff\xfename:x:1001:1001::/:/bin/sh\n"
               << "esc\x1b[31mred:x:1002:1002::/:/bin/sh\n"
               << "q\"b\\s\x01:x:1003:1003::/:/bin/sh\n"
               << "Zo\xc3\xab:x:1004:1004::/:/bin/sh\n"
               // U+009B, a one-character CSI for some terminals, and a byte
               // below the blank: controls at the two ends.
               << "c\xc2\x9b" "1m:x:1005:1005::/:/bin/sh\n"
               << "us\x1fsep:x:1006:1006::/:/bin/sh\n";
    }
    // A bind mount, so the real /etc/passwd is hidden but not changed.
    ASSERT_EQ(mount("/var/opt/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // Uids 1001 to 1006 each own one queue under kFreePid + 1 to + 6's keys, all with no slot, so
    // each is stranded.
    for (std::int32_t n = 1; n <= 6; ++n)
        ASSERT_NO_FATAL_FAILURE(sandbox::make_queue_as(1000 + n, clientd::client_queue_key(kFreePid + n), 0600));

    const sandbox::Result table = sandbox::run_zizirive({.program = sandbox::Program::status});
    const sandbox::Result json = sandbox::run_zizirive({.args = {"--json"}, .program = sandbox::Program::status});
    // Only stranded queues are left, so 3.
    EXPECT_EQ(table.status, 3) << table.err;
    // None of the raw bytes may reach the table.
    for (const char raw : {'\x1b', '\x01', '\xff', '\xfe', '\x9b', '\x1f'})
        EXPECT_EQ(table.out.find(raw), std::string::npos) << "a raw byte " << int(static_cast<unsigned char>(raw));
    // The table shows each offending byte as a backslash and three octal digits and doubles a
    // backslash. Valid UTF-8 is kept as it is, and each name is followed by its uid.
    for (const std::string name : {"bad\\377\\376name (1001)", "esc\\033[31mred (1002)", "q\"b\\\\s\\001 (1003)",
                                   "Zo\xc3\xab (1004)", "c\\302\\2331m (1005)", "us\\037sep (1006)"})
        EXPECT_NE(table.out.find(name), std::string::npos) << name << " is not in\n" << table.out;

    json::Value report;
    ASSERT_NO_THROW(report = json::parse(json.out)) << json.out;
    // The JSON names as parsed: bytes that are not UTF-8 are replaced, and every other byte comes
    // back as it was.
    const std::map<std::int64_t, std::string> names = {{1001, "bad\xef\xbf\xbd\xef\xbf\xbdname"},
                                                       {1002, "esc\x1b[31mred"},
                                                       {1003, "q\"b\\s\x01"},
                                                       {1004, "Zo\xc3\xab"},
                                                       {1005, "c\xc2\x9b" "1m"},
                                                       {1006, "us\x1fsep"}};
    ASSERT_EQ(report["stranded_queues"].array.size(), 6U);
    // Each queue's name is looked up by its own uid, so no name can be given to another owner.
    for (const json::Value &queue : report["stranded_queues"].array)
        EXPECT_EQ(queue["owner_name"].string, names.at(queue["owner"].number)) << queue["owner"].number;
}

}  // namespace

namespace {

// A slot that holds zizirive-status's own pid: the run that follows is
// another process, and by then that pid is gone. The report says what the
// run does.
using StatusOwnPid = sandbox::Test;

// The status command is started with pid 25000, which slot 500 holds. The report must call that
// pid gone, since the run that follows is another process. A default run must then do what the
// report said and remove its queue.
TEST_F(StatusOwnPid, IsJudgedAsTheRunWillSeeIt) {
    // The pid sandbox::set_next_pid hands to the next process; zizirive-status gets it.
    constexpr std::int32_t kOwnPid = 25000;
    // A live client and a table; slot 500 is then set by hand.
    ASSERT_NO_THROW(sandbox::make_crash_inside({.clients = {Client::live}}));
    // Set after the crash, so the crash's own slots are kept.
    ASSERT_NO_FATAL_FAILURE(sandbox::set_slot(500, kOwnPid));
    ASSERT_NO_FATAL_FAILURE(make_queue_of(kOwnPid, 1));
    const sandbox::Result status =
        sandbox::run_zizirive({.args = {"--json"},
                               .program = sandbox::Program::status,
                               .before_start = [](std::int32_t) { sandbox::set_next_pid(kOwnPid); }});
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(status.out)) << status.out;
    const json::Value *own = client_in(report, 500);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ((*own)["pid"].number, kOwnPid);
    // Judged as the later run will see it: the command's own process will have ended.
    EXPECT_EQ((*own)["state"].string, "gone");
    EXPECT_EQ((*own)["action"].string, "remove-queue");
    // A gone client's queue to remove makes the report exit 1.
    EXPECT_EQ(status.status, 1);

    // A default view, as the run below gets no caller or environment.
    const prediction::TableView view;
    const prediction::Snapshot ready = prediction::snapshot(view);
    const sandbox::Result run = sandbox::run_zizirive({.args = {"-v"}});
    EXPECT_EQ(run.status, 0);
    prediction::expect_run_matches(report, ready, prediction::snapshot(view), false);
    // The run removed the queue, as the report predicted.
    EXPECT_FALSE(sandbox::queue_exists(kOwnPid));
}

// The inventory finds the clients of a pid through a hash of the pids into
// buckets. 1000 pids of one bucket, its last but seven, so that the
// chain of probes wraps past the end, each still lead to their own queue
// and slot, and the queue of one more such pid that no slot holds is
// stranded.
using StatusCollidingPids = sandbox::Test;

// Scans pids upward from kFreePid, stopping below 4194304, and keeps those whose first bucket is
// the eighth from the end. The probe chain then runs past the last bucket and wraps to the first.
// It returns fewer than count pids only if the range runs out.
std::vector<std::int32_t> pids_of_one_bucket(std::size_t count) {
    constexpr std::size_t kBucket = status::kPidBuckets - 8;
    std::vector<std::int32_t> pids;
    for (std::int32_t pid = kFreePid; pids.size() < count && pid < 4194304; ++pid)
        if (status::first_bucket_of(pid) == kBucket) pids.push_back(pid);
    return pids;
}

TEST_F(StatusCollidingPids, EachLeadToTheirOwnQueue) {
    // 1000 pids for slots 0 to 999, and the 1001st, which no slot holds.
    const std::vector<std::int32_t> pids = pids_of_one_bucket(1001);
    ASSERT_EQ(pids.size(), 1001U);
    // The last pid found, held by no slot.
    const std::int32_t unheld = pids.back();
    std::vector<std::pair<std::size_t, std::int32_t>> slots;
    // Slot n holds the n-th pid of the bucket.
    for (std::size_t slot = 0; slot < 1000; ++slot) slots.emplace_back(slot, pids[slot]);
    ASSERT_NO_THROW(sandbox::make_crash_inside({.raw_slots = slots}));
    // A queue for every other slot's pid, and for the pid that no slot holds.
    for (std::size_t n = 0; n < pids.size(); n += 2) ASSERT_NO_FATAL_FAILURE(make_queue_of(pids[n], 1));
    const sandbox::Result status = sandbox::run_zizirive({.args = {"--json"}, .program = sandbox::Program::status});
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(status.out)) << status.err;
    // The 500 queues and 1000 slots a default run handles make 1.
    EXPECT_EQ(status.status, 1) << "a run would clean";
    ASSERT_EQ(report["clients"].array.size(), 1000U);
    std::size_t wrong = 0;
    for (std::size_t slot = 0; slot < 1000; ++slot) {
        // The clients are expected in slot order, so slot n is at index n.
        const json::Value &client = report["clients"][slot];
        const std::int32_t pid = pids[slot];
        const std::optional<int> id =
            clientd::find_object(clientd::Kind::queue, clientd::client_queue_key(pid));
        // Even slots have a queue to remove; odd slots have no queue and are only freed, with a
        // null id.
        const bool right = client["slot"].number == static_cast<std::int64_t>(slot) && client["pid"].number == pid &&
                           client["action"].string == (slot % 2 == 0 ? "remove-queue" : "free-slot") &&
                           (id ? client["queue"]["id"].number == *id : client["queue"]["id"].is_null());
        // Only the first three wrong slots are reported, so a broken hash does not flood the
        // output; wrong still counts all of them.
        if (!right && ++wrong <= 3) ADD_FAILURE() << "slot " << slot << " (pid " << pid << ") is reported wrongly";
    }
    EXPECT_EQ(wrong, 0U);
    ASSERT_EQ(report["stranded_queues"].array.size(), 1U);
    EXPECT_EQ(report["stranded_queues"][0]["pid"].number, unheld);
    // One queue for each even slot: 1000 / 2 = 500.
    EXPECT_EQ(report["default_run"]["queues_removed"].number, 500);
    EXPECT_EQ(report["default_run"]["slots_freed"].number, 1000);

    const prediction::TableView view;
    const prediction::Snapshot ready = prediction::snapshot(view);
    const sandbox::Result run = sandbox::run_zizirive({.args = {"-v"}});
    EXPECT_EQ(run.status, 0);
    prediction::expect_run_matches(report, ready, prediction::snapshot(view), false);
    // Only queues that some slot leads to are removed.
    EXPECT_TRUE(sandbox::queue_exists(unheld)) << "no run reaches a queue that no slot leads to";
}

}  // namespace

namespace {

// A stranded queue's age, in the largest unit that fits, as long after
// its making as the clock is set forward (by the fault library).
struct AgeCase {
    // Name of the googletest instance.
    const char *name;
    // How far the fault library sets the clock forward for the status command.
    long offset;  // seconds
    // The AGE cell expected in the table.
    const char *age;
};

// Lets googletest name a failing parameter by its name.
void PrintTo(const AgeCase &c, std::ostream *out) { *out << c.name; }

// Runs each AgeCase under the sandbox fixture.
class StatusAges : public sandbox::Test, public ::testing::WithParamInterface<AgeCase> {};

// One empty stranded queue owned by root, read with the clock set forward. The table must show its
// age in the largest unit that fits, and the JSON must give the offset in seconds.
TEST_P(StatusAges, AreInTheLargestUnitThatFits) {
    const AgeCase &c = GetParam();
    ASSERT_NO_THROW(sandbox::make_crash_inside({.table = false}));
    ASSERT_NO_FATAL_FAILURE(make_queue_of(kFreePid, 0));
    // The same offset for the text and the JSON run.
    const std::vector<std::string> env = {text("ZIZIRIVE_FAULT_CLOCK_OFFSET=%ld", c.offset)};
    const sandbox::Result table = sandbox::run_zizirive({.program = sandbox::Program::status, .env = env});
    const sandbox::Result json = sandbox::run_zizirive({.args = {"--json"}, .program = sandbox::Program::status, .env = env});
    // The row: ID KEY PID OWNER MESSAGES BYTES AGE SENDER RECEIVER ...
    const std::size_t row = table.out.find("root (0)");
    ASSERT_NE(row, std::string::npos) << table.out;
    // Reads the cells after the owner's name: messages, bytes, age, sender and receiver.
    std::istringstream cells(table.out.substr(row + std::strlen("root (0)")));
    std::string messages, bytes, age, sender, receiver;
    cells >> messages >> bytes >> age >> sender >> receiver;
    EXPECT_EQ(age, c.age) << table.out;
    // Never sent to nor received from: no pid, not pid 0.
    EXPECT_EQ(sender, "-");
    EXPECT_EQ(receiver, "-");
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(json.out)) << json.out;
    const json::Value &queue = report["stranded_queues"][0];
    // At least the offset, and less than a minute more, since the queue was just made.
    EXPECT_GE(queue["age_seconds"].number, c.offset);
    EXPECT_LT(queue["age_seconds"].number, c.offset + 60);
    // Null rather than pid 0 for the sender and receiver.
    EXPECT_TRUE(queue["last_sender"].is_null());
    EXPECT_TRUE(queue["last_receiver"].is_null());
    // No table: nothing in a run's way, and no id.
    const json::Value &table_state = resource_named(report, "process table");
    EXPECT_TRUE(table_state["obstacle"].is_null());
    EXPECT_TRUE(table_state["id"].is_null());
}

// Traced: 0 s gives "<1m"; 300 s gives "5m"; 7260 s gives "2h"; 259260 s gives "3d"; 4630 days and
// 60 s give "4630d". The minute added to each stops a slow test from falling below the unit.
INSTANTIATE_TEST_SUITE_P(Offsets, StatusAges,
                         ::testing::Values(AgeCase{"UnderAMinute", 0, "<1m"}, AgeCase{"Minutes", 300, "5m"},
                                           AgeCase{"Hours", 2 * 3600 + 60, "2h"},
                                           AgeCase{"Days", 3 * 86400 + 60, "3d"},
                                           // Now past January 2038: a 32-bit time_t
                                           // would have wrapped.
                                           AgeCase{"PastTheYear2038", 4630L * 86400 + 60, "4630d"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Tables of thousands of rows stay aligned past the first kilobytes of
// output: every row's last column starts where its header's does.
using StatusLongTables = sandbox::Test;

// The index of the cell's first byte in its line; npos when it is missing.
std::size_t column_of(const std::string &line, const std::string &cell) { return line.find(cell); }

// A report of 300 client rows and 200 stranded queue rows, larger than 12 KiB. In every row, the
// action or the ipcrm command must start in its header's column.
TEST_F(StatusLongTables, StayAlignedThroughout) {
    clientd::Scenario scenario;
    // Gone clients without a queue, each with the action "free slot".
    scenario.clients.assign(300, Client::gone_without_queue);
    ASSERT_NO_THROW(sandbox::make_crash_inside(scenario));
    // 200 queues held by no slot, each with an "ipcrm -q" command.
    for (std::int32_t pid = kFreePid; pid < kFreePid + 200; ++pid) ASSERT_NO_FATAL_FAILURE(make_queue_of(pid, 0));
    const sandbox::Result run = sandbox::run_zizirive({.program = sandbox::Program::status});
    // More than three 4 KiB buffers, so any loss of alignment at a buffer's edge would show.
    ASSERT_GT(run.out.size(), 3 * 4096U);
    std::istringstream lines(run.out);
    std::size_t clients = 0;
    std::size_t stranded = 0;
    std::size_t action_column = std::string::npos;
    std::size_t remove_column = std::string::npos;
    for (std::string line; std::getline(lines, line);) {
        // The client table's header sets the column its rows must keep.
        if (line.rfind("SLOT ", 0) == 0) action_column = column_of(line, "DEFAULT RUN");
        // The stranded table's header sets the column of REMOVE WITH.
        if (line.rfind("ID ", 0) == 0) remove_column = column_of(line, "REMOVE WITH");
        if (line.find("free slot") != std::string::npos) {
            EXPECT_EQ(column_of(line, "free slot"), action_column) << line;
            ++clients;
        }
        if (line.find("ipcrm -q ") != std::string::npos) {
            EXPECT_EQ(column_of(line, "ipcrm -q "), remove_column) << line;
            ++stranded;
        }
    }
    // Every client row is counted, none dropped.
    EXPECT_EQ(clients, 300U);
    EXPECT_EQ(stranded, 200U);
}

}  // namespace

namespace {

// A report whose length ends just at, or one byte past, the writer's 4 KiB
// buffer keeps every byte, its last included. The length is set to the
// byte by the length of a stranded queue's owner's name.
struct LengthCase {
    // Name of the googletest instance.
    const char *name;
    // Format arguments: none for the table, --json for JSON.
    std::vector<std::string> args;
    std::size_t clients;  // gone ones without a queue, to bring the report near 4 KiB
    std::string ending;   // how the whole report ends
};

void PrintTo(const LengthCase &c, std::ostream *out) { *out << c.name; }

class StatusLength : public sandbox::Test, public ::testing::WithParamInterface<LengthCase> {};

// Rewrites the passwd file with root and one user, uid 1001, whose name is length copies of 'n'.
// Truncating in place keeps the same file under the bind mount.
void name_owner(std::size_t length) {
    std::ofstream passwd("/var/opt/passwd", std::ios::binary | std::ios::trunc);  // in place: the bind follows it
    passwd << "root:x:0:0:root:/root:/bin/sh\n" << std::string(length, 'n') << ":x:1001:1001::/:/bin/sh\n";
}

// Measures the report with a 20-character owner name, then lengthens the name so that the report
// ends at exactly 4096 bytes and at 4097. Each time the report must be that long and end with its
// expected tail.
TEST_P(StatusLength, KeepsItsLastByteAtTheBuffersEnd) {
    const LengthCase &c = GetParam();
    clientd::Scenario scenario;
    scenario.clients.assign(c.clients, Client::gone_without_queue);
    ASSERT_NO_THROW(sandbox::make_crash_inside(scenario));
    // The stranded queue whose owner name sets the report's length.
    ASSERT_NO_FATAL_FAILURE(sandbox::make_queue_as(1001, clientd::client_queue_key(kFreePid), 0600));
    // Sets the passwd file before the bind, so that the mount finds it.
    name_owner(20);
    ASSERT_EQ(mount("/var/opt/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const sandbox::RunOptions options{.args = c.args, .program = sandbox::Program::status};
    // From 16 characters on, the name's cell is full: each more makes one
    // more byte.
    const std::size_t base = sandbox::run_zizirive(options).out.size();
    // 4096 ends exactly at the buffer; 4097 is one byte past it.
    for (const std::size_t target : {4096U, 4097U}) {
        SCOPED_TRACE(target);
        // The base report must be shorter than the target, or lengthening the name cannot reach
        // it.
        ASSERT_LT(base, target) << "fewer clients would bring the report below 4 KiB";
        // Traced: if base is 4000 bytes, the name is 20 + 96 = 116 characters for 4096 and 117 for
        // 4097.
        const std::size_t length = 20 + target - base;
        // Too long a name means the report was far from 4 KiB, so the scenario needs more clients.
        ASSERT_LT(length, 1000U) << "more clients would bring the report nearer 4 KiB";
        name_owner(length);
        const sandbox::Result run = sandbox::run_zizirive(options);
        // Exactly the target, so no byte was lost or repeated at the buffer's end.
        EXPECT_EQ(run.out.size(), target);
        EXPECT_EQ(run.out.substr(run.out.size() - c.ending.size()), c.ending);
        // The whole name must be there: followed by its uid in the table, or by the closing quote
        // in JSON.
        EXPECT_NE(run.out.find(std::string(length, 'n') + (c.args.empty() ? " (1001)" : "\"")), std::string::npos);
    }
}

// The client counts bring each format near 4 KiB; each expected tail is how that format ends.
INSTANTIATE_TEST_SUITE_P(Formats, StatusLength,
                         ::testing::Values(LengthCase{"Table", {}, 20, "to check and remove by hand.\n"},
                                           LengthCase{"Json", {"--json"}, 11, "}\n}\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A list of queues whose last row was cut in the middle of its key, with
// no newline after it: the kernel ends every line, so the list is not
// trusted (not read as one queue fewer), and the report says so.
using StatusCutList = sandbox::Test;

// Reads the real queue list and cuts its last row three characters into the key, with no final
// newline. It feeds that to the status command, which must refuse the whole list rather than read
// one queue fewer.
TEST_F(StatusCutList, IsUnreadable) {
    // Three gone clients with queues, so the list is the header and three rows.
    ASSERT_NO_THROW(sandbox::make_crash_inside({.clients = {Client::gone, Client::gone, Client::gone}}));
    std::string list;
    {
        // The test and the commands share one IPC namespace, so this list is what the command
        // would read.
        std::ifstream in("/proc/sysvipc/msg");  // the test's IPC namespace, the commands' too
        std::stringstream read;
        read << in.rdbuf();
        list = read.str();
    }
    // Four newlines: the header and three rows.
    ASSERT_EQ(std::count(list.begin(), list.end(), '\n'), 4) << list;
    // The start of the last row, found by skipping the final newline.
    const std::size_t last = list.rfind('\n', list.size() - 2) + 1;
    // Key cells are right-aligned, so the first non-blank byte is where the key starts.
    const std::size_t key = list.find_first_not_of(' ', last);
    // Everything up to three characters into the last key, with no newline after it.
    const std::string cut = list.substr(0, key + 3);
    const sandbox::Result run = sandbox::run_zizirive(
        {.args = {"--json"}, .program = sandbox::Program::status, .replaced = {{"/proc/sysvipc/msg", cut}}});
    // An unreadable list makes the report incomplete: 2.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("zizirive-status: cannot read /proc/sysvipc/msg (its last line has no end)"),
              std::string::npos)
        << run.err;
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(run.out)) << run.out;
    EXPECT_FALSE(report["complete"].boolean);
    // Since the queue list is not trusted, no queue is counted for removal.
    EXPECT_EQ(report["default_run"]["queues_removed"].number, 0) << "no queue is known to be there";
}

}  // namespace

namespace {

// Numbers that /proc could show only if it were not the kernel's (a
// container's own /proc, say): a row outside the kernel's ranges makes its
// list unreadable, and sums that pass 64 bits stop at their bound and say
// so. The real queues are hidden by the crafted list; the table is real.
struct CraftedCase {
    // Name of the googletest instance.
    const char *name;
    // Called to build the rows put under kMsgHeader.
    std::function<std::string()> rows;  // below the kernel's header
    // Expected exit status of both runs.
    int status;
    // Metric lines that must each appear as a whole line.
    std::vector<std::string> metrics_hold;
    // A fragment that one of the JSON warnings must hold.
    std::string warning;
};

// Lets googletest name a failing parameter by its name.
void PrintTo(const CraftedCase &c, std::ostream *out) { *out << c.name; }

// The column header the command expects for the queue list; rows below it follow the same columns.
constexpr char kMsgHeader[] =
    "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime "
    "     ctime\n";

// A queue's row under the key of pid's queue.
std::string queue_row(std::int32_t pid, const char *id, const char *count, const char *ctime) {
    // The key is the queue key of pid; count fills both cbytes and qnum; every pid and id is 0,
    // and stime and rtime are 0. With no slots held, any such queue is stranded.
    return text("%10d %10s   666 %s %s     0     0     0     0     0     0          0          0 %s\n",
                clientd::client_queue_key(pid), id, count, count, ctime);
}

// Runs each CraftedCase under the sandbox fixture.
class StatusCraftedNumbers : public sandbox::Test, public ::testing::WithParamInterface<CraftedCase> {};

// Puts crafted rows in place of the queue list and takes the report as metrics and as JSON. Both
// must exit with the case's status, hold its samples and warning, and never print a remove command
// for an id that was not read.
TEST_P(StatusCraftedNumbers, AreBoundedAndNeverWrap) {
    const CraftedCase &c = GetParam();
    // An empty scenario: a table with no slots held.
    ASSERT_NO_THROW(sandbox::make_crash_inside({}));
    // The crafted rows replace the real list; the real queues are hidden.
    const std::vector<std::pair<std::string, std::string>> replaced = {{"/proc/sysvipc/msg", kMsgHeader + c.rows()}};
    const sandbox::Result metrics = sandbox::run_zizirive(
        {.args = {"--prometheus"}, .program = sandbox::Program::status, .replaced = replaced});
    const sandbox::Result report = sandbox::run_zizirive(
        {.args = {"--json"}, .program = sandbox::Program::status, .replaced = replaced});
    EXPECT_EQ(metrics.status, c.status) << metrics.err;
    EXPECT_EQ(report.status, c.status) << report.err;
    for (const std::string &sample : c.metrics_hold)
        EXPECT_NE(metrics.out.find("\n" + sample + "\n"), std::string::npos) << sample << " is not in\n" << metrics.out;
    json::Value parsed;
    ASSERT_NO_THROW(parsed = json::parse(report.out)) << report.out;
    bool warned = false;
    for (const json::Value &warning : parsed["warnings"].array)
        warned = warned || warning.string.find(c.warning) != std::string::npos;
    EXPECT_TRUE(warned) << c.warning << " is not among the warnings of\n" << report.out;
    // An id that could not be read must never appear as "ipcrm -q -".
    EXPECT_EQ(report.out.find("ipcrm -q -"), std::string::npos);
}

// 2147483648 is one more than the largest int, and the ctime lies far before the epoch: both make
// the list unreadable. Three counts of 9223372036854775807 add to more than 18446744073709551615,
// so the sums stop at that bound. Each row gives the count to both cbytes and qnum, so messages
// and bytes both stop there, and the queues are still stranded: 3.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusCraftedNumbers,
    ::testing::Values(
        CraftedCase{"IdPastTheLargestInt", [] { return queue_row(kFreePid, "2147483648", "1", "0"); }, 2,
                    {"zizirive_inspection_success 0"},
                    "cannot read /proc/sysvipc/msg (a row cannot be read)"},
        CraftedCase{"CtimeFarBeforeTheEpoch",
                    [] { return queue_row(kFreePid, "3", "1", "-9223372036854775807"); }, 2,
                    {"zizirive_inspection_success 0"},
                    "cannot read /proc/sysvipc/msg (a row cannot be read)"},
        CraftedCase{"CountsWhoseSumPassesSixtyFourBits",
                    [] {
                        std::string rows;
                        // Three rows, kFreePid to kFreePid + 2, with ids 3 to 5 and the same very
                        // large count.
                        for (int n = 0; n < 3; ++n)
                            rows += queue_row(kFreePid + n, std::to_string(3 + n).c_str(), "9223372036854775807",
                                              "1700000000");
                        return rows;
                    },
                    3,
                    {"zizirive_stranded_queues 3", "zizirive_stranded_queue_messages 18446744073709551615",
                     "zizirive_stranded_queue_bytes 18446744073709551615"},
                    "the stranded queues hold more than 18446744073709551615 messages or bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

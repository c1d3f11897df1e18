// zizirive-status, end to end: the built command against real kernel
// objects. Every case proves that it changed nothing (every object's id and
// key, every slot); most then run zizirive and check that the run did
// exactly what the report said it would.
#include <climits>
#include <functional>
#include <sys/msg.h>
#include <sys/shm.h>

#include "expected.h"
#include "json.h"
#include "sandbox.h"

namespace {

using clientd::Client;
using clientd::Crash;
using expected::text;

constexpr std::int32_t kFreePid = 30001;  // far above what a test's namespace hands out

struct StatusCase {
    const char *name;
    clientd::Scenario scenario;
    int status;                                  // expected exit status
    std::string summary;                         // the text report's last line; "" when none is printed
    std::vector<std::string> warnings = {};      // each warning holds its fragment, in order, and no more
    std::function<void(const json::Value &, const Crash &)> check = {};
    const char *verify_with = nullptr;           // zizirive's argument for the run that checks the report
    bool made_inside = true;                     // the daemon's objects made from inside the pid namespace
    bool unprivileged = false;
    std::function<std::vector<std::string>(const Crash &)> faults = {};
    std::function<void(const Crash &)> before_run = {};
    bool anchor_missing = false;  // removed during the runs, kept by inode and brought back
};

void PrintTo(const StatusCase &c, std::ostream *out) { *out << c.name; }

std::vector<std::string> fault(const std::string &setting) { return {setting}; }

// The queue of pid, with messages in it, whether or not a slot leads to it.
void make_queue_of(std::int32_t pid, int messages) { sandbox::make_queue(clientd::client_queue_key(pid), messages); }

const clientd::Scenario kCrash{
    .resources = {clientd::kLaunchWait, clientd::kRequesterWait, clientd::kStatsFileMap, clientd::kSrvrStatsFileMap,
                  clientd::kRequesterQueue},
    .clients = {Client::gone, Client::gone_without_queue, Client::live, Client::gone},
    .raw_slots = {{5, 47}}};

const std::string kCrashSummary =
    "Summary: a default run would remove 4 fixed resources and 2 client queues and free 4 slots; -d would also "
    "remove the process table and the requester queue.";

// The client entry of slot, or a failure.
const json::Value *client_in(const json::Value &report, std::size_t slot) {
    for (const json::Value &client : report["clients"].array)
        if (client["slot"].number == static_cast<std::int64_t>(slot)) return &client;
    ADD_FAILURE() << "no client in slot " << slot;
    return nullptr;
}

const std::vector<StatusCase> kCases = {
    {.name = "CrashedDaemonAgainstADefaultRun",
     .scenario = kCrash,
     .status = 1,
     .summary = kCrashSummary,
     .check =
         [](const json::Value &report, const Crash &crash) {
             ASSERT_EQ(report["clients"].array.size(), 5U);
             const json::Value *pid47 = client_in(report, 5);
             ASSERT_NE(pid47, nullptr);
             EXPECT_EQ((*pid47)["pid"].number, 47);
             EXPECT_EQ((*pid47)["action"].string, "free-slot");
             EXPECT_TRUE((*pid47)["queue"]["id"].is_null()) << "pid 47's queue is the requester queue";
             const json::Value *live = client_in(report, clientd::client_slot(2));
             ASSERT_NE(live, nullptr);
             EXPECT_EQ((*live)["pid"].number, crash.live[0]);
             EXPECT_EQ((*live)["state"].string, "live");
             EXPECT_TRUE((*live)["errno"].is_null());
             EXPECT_EQ((*live)["action"].string, "keep");
             const json::Value *gone = client_in(report, clientd::client_slot(0));
             ASSERT_NE(gone, nullptr);
             EXPECT_EQ((*gone)["state"].string, "gone");
             EXPECT_EQ((*gone)["errno"].number, 3);
             EXPECT_EQ((*gone)["queue"]["messages"].number, 0);
             EXPECT_EQ((*gone)["action"].string, "remove-queue");
             EXPECT_TRUE(report["would_clean"].boolean);
         },
     .verify_with = "-v"},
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
             for (const json::Value &resource : report["resources"].array) {
                 EXPECT_EQ(resource["default"].string, "absent") << resource["name"].string;
                 EXPECT_TRUE(resource["id"].is_null());
                 EXPECT_FALSE(resource["key"].is_null()) << "the key is known while the anchor is usable";
             }
             EXPECT_TRUE(report["clients"].array.empty());
             EXPECT_FALSE(report["would_clean"].boolean);
         },
     .verify_with = "-d"},
    {.name = "RunningDaemonWithLiveClientsOnly",
     .scenario = {.resources = {clientd::kRequesterQueue}, .clients = {Client::live, Client::live}},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would also remove the process table and the "
                "requester queue.",
     .verify_with = "-v"},
    {.name = "InaccessibleClientVetoesDestruction",
     .scenario = {.resources = {clientd::kRequesterQueue}, .clients = {Client::gone}, .raw_slots = {{500, kFreePid}}},
     .status = 1,
     .summary = "Summary: a default run would remove 1 client queue and free 1 slot; -d would add nothing: an "
                "inaccessible client vetoes it.",
     .warnings = {"pid 30001 (slot 500) cannot be inspected (errno 1)"},
     .check =
         [](const json::Value &report, const Crash &) {
             EXPECT_EQ(report["resources"][4]["destructive"].string, "keep");
             EXPECT_EQ(report["resources"][5]["destructive"].string, "keep");
             const json::Value *hidden = client_in(report, 500);
             ASSERT_NE(hidden, nullptr);
             EXPECT_EQ((*hidden)["state"].string, "no-access");
             EXPECT_EQ((*hidden)["errno"].number, 1);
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
             const json::Value *client = client_in(report, 10);
             ASSERT_NE(client, nullptr);
             EXPECT_EQ((*client)["state"].string, "unknown");
             EXPECT_EQ((*client)["errno"].number, 22);
             EXPECT_EQ((*client)["action"].string, "keep");
         },
     .verify_with = "-v",
     .faults = [](const Crash &) { return fault(text("ZIZIRIVE_FAULT_GETPGID=%d:22", kFreePid)); }},
    {.name = "StrandedQueueIsListedAndNoRunReachesIt",
     .scenario = {.resources = {clientd::kRequesterQueue}, .clients = {Client::live}},
     .status = 1,
     .summary = "Summary: a default run would change nothing; -d would also remove the process table and the "
                "requester queue; 1 stranded client queue to check and remove by hand.",
     .check =
         [](const json::Value &report, const Crash &) {
             // The live client's queue, the requester queue and a key that
             // decodes beyond pid_max are no stranded queues.
             ASSERT_EQ(report["stranded_queues"].array.size(), 1U);
             const json::Value &queue = report["stranded_queues"][0];
             EXPECT_EQ(queue["pid"].number, kFreePid);
             EXPECT_EQ(queue["key"].number, clientd::client_queue_key(kFreePid));
             EXPECT_EQ(queue["messages"].number, 2);
             EXPECT_EQ(queue["id"].number, clientd::find_object(clientd::Kind::queue, clientd::client_queue_key(kFreePid)));
         },
     .verify_with = "-d",
     .before_run =
         [](const Crash &) {
             make_queue_of(kFreePid, 2);
             make_queue_of(INT_MAX, 0);
         }},
    {.name = "StrandedQueueWithoutATable",
     .scenario = {.table = false},
     .status = 1,
     .summary = "Summary: a default run would change nothing; -d would add nothing; 1 stranded client queue to check "
                "and remove by hand.",
     .check = [](const json::Value &report,
                 const Crash &) { EXPECT_EQ(report["stranded_queues"].array.size(), 1U); },
     .verify_with = "-d",
     .before_run = [](const Crash &) { make_queue_of(kFreePid, 0); }},
    {.name = "ShortTableLeavesTheSlotsUnknown",
     .scenario = {.table_bytes = 2000, .raw_slots = {{3, kFreePid}}},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would add nothing.",
     .warnings = {"the process table is 2000 bytes, not 4000", "no queue is called stranded"},
     .check =
         [](const json::Value &report, const Crash &) {
             EXPECT_TRUE(report["clients"].array.empty());
             EXPECT_TRUE(report["stranded_queues"].array.empty());
             EXPECT_EQ(report["resources"][4]["size"].number, 2000);
             EXPECT_EQ(report["resources"][4]["destructive"].string, "keep");
         },
     .verify_with = "-d",
     .before_run = [](const Crash &) { make_queue_of(kFreePid, 0); }},
    {.name = "TableAttachedByAnotherProcess",
     .scenario = {},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would also remove the process table.",
     .warnings = {"the process table is attached by 1 other process: the Client daemon or a client may still be "
                  "running; -d would make it terminate"},
     .check = [](const json::Value &report,
                 const Crash &) { EXPECT_EQ(report["resources"][4]["attached"].number, 1); },
     .before_run =
         [](const Crash &) {
             // Stays attached until this test's process ends.
             const int id = shmget(clientd::resource_key(clientd::kProcessTable), 0, 0);
             ASSERT_NE(shmat(id, nullptr, SHM_RDONLY), reinterpret_cast<void *>(-1));
         }},
    {.name = "TableMadeOutsideThePidNamespace",
     .scenario = {},
     .status = 0,
     .summary = "Summary: a default run would change nothing; -d would also remove the process table.",
     .warnings = {"the process table's creator is not visible from this pid namespace"},
     .made_inside = false},
    {.name = "SlotValuesDerivingReservedKeys",
     .scenario = {},
     .status = 1,
     .summary = "Summary: a default run would free 2 slots; -d would also remove the process table.",
     .check =
         [](const json::Value &report, const Crash &) {
             for (const std::size_t slot : {5U, 6U}) {
                 const json::Value *client = client_in(report, slot);
                 ASSERT_NE(client, nullptr);
                 EXPECT_TRUE((*client)["queue"]["id"].is_null());
                 EXPECT_EQ((*client)["action"].string, "free-slot");
             }
             EXPECT_EQ((*client_in(report, 5))["queue"]["key"].number, 0);
             EXPECT_EQ((*client_in(report, 6))["queue"]["key"].number, -1);
         },
     .verify_with = "-v",
     .before_run =
         [](const Crash &) {
             sandbox::set_slot(5, clientd::pid_of_queue_key(IPC_PRIVATE));
             sandbox::set_slot(6, clientd::pid_of_queue_key(static_cast<key_t>(-1)));
             make_queue_of(clientd::pid_of_queue_key(static_cast<key_t>(-1)), 1);  // another program's, under -1
         }},
    {.name = "UnprivilegedReadsEverythingItMayRead",
     // Objects that the caller may read but not write: the table is
     // attached read-only.
     .scenario = [] {
         clientd::Scenario readable = kCrash;
         readable.mode = 0644;
         return readable;
     }(),
     .status = 1,
     .summary = kCrashSummary,
     .warnings = {"not running as root"},
     .check = [](const json::Value &report,
                 const Crash &) { EXPECT_EQ(report["clients"].array.size(), 5U); },
     .unprivileged = true},
    {.name = "MissingAnchorCannotBeInspected",
     .scenario = kCrash,
     .status = 2,
     .summary = "",
     .warnings = {"cannot use /var/xarncli/shared: No such file or directory: no key can be derived"},
     .check =
         [](const json::Value &report, const Crash &) {
             EXPECT_EQ(report["anchor"]["error"].string, "cannot use /var/xarncli/shared: No such file or directory");
             for (const json::Value &resource : report["resources"].array) {
                 EXPECT_TRUE(resource["key"].is_null());
                 EXPECT_EQ(resource["default"].string, "absent");
             }
         },
     .anchor_missing = true},
};

// Whether the kernel objects and the slots are just as they were.
void expect_unchanged(const sandbox::State &before, const sandbox::State &after) {
    EXPECT_EQ(after.objects, before.objects) << "an object was made, changed or removed";
    EXPECT_EQ(after.slots, before.slots) << "a slot was written";
}

// What the run did to each object and slot is what the report said.
void expect_run_did_what_was_reported(const json::Value &report, const sandbox::State &before, bool destructive) {
    const sandbox::State after = sandbox::capture();
    for (const json::Value &resource : report["resources"].array) {
        const std::string &action = resource[destructive ? "destructive" : "default"].string;
        const std::string &kind = resource["kind"].string;
        const clientd::Kind k = kind == "semaphore" ? clientd::Kind::semaphore
                                : kind == "segment" ? clientd::Kind::shmem
                                                    : clientd::Kind::queue;
        EXPECT_EQ(sandbox::exists(k, static_cast<key_t>(resource["key"].number)), action == "keep")
            << resource["name"].string << ": reported " << action;
    }
    for (const json::Value &client : report["clients"].array) {
        const auto slot = static_cast<std::size_t>(client["slot"].number);
        const std::string &action = client["action"].string;
        if (after.slots) {
            EXPECT_EQ((*after.slots)[slot], action == "keep" ? (*before.slots)[slot] : 0) << "slot " << slot;
        }
        if (!client["queue"]["id"].is_null()) {
            EXPECT_EQ(sandbox::exists(clientd::Kind::queue, static_cast<key_t>(client["queue"]["key"].number)),
                      action != "remove-queue")
                << "queue of slot " << slot << ": reported " << action;
        }
    }
    for (const json::Value &queue : report["stranded_queues"].array)
        EXPECT_TRUE(sandbox::exists(clientd::Kind::queue, static_cast<key_t>(queue["key"].number)))
            << "a run reached the stranded queue of pid " << queue["pid"].number;
}

class Status : public sandbox::Test, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Status, ReportsWithoutChangingAnything) {
    const StatusCase &c = GetParam();
    Crash crash;
    ASSERT_NO_THROW(crash = c.made_inside ? sandbox::make_crash_inside(c.scenario) : clientd::make_crash(c.scenario));
    if (c.before_run) {
        ASSERT_NO_FATAL_FAILURE(c.before_run(crash));
    }
    const std::vector<std::string> env = c.faults ? c.faults(crash) : std::vector<std::string>{};
    const sandbox::State before = sandbox::capture();
    if (c.anchor_missing) {
        ASSERT_NO_FATAL_FAILURE(sandbox::remove_anchor());
    }

    const sandbox::Result as_json = sandbox::run_zizirive(
        {.args = {"--json"}, .program = sandbox::Program::status, .unprivileged = c.unprivileged, .env = env});
    const sandbox::Result as_text =
        sandbox::run_zizirive({.program = sandbox::Program::status, .unprivileged = c.unprivileged, .env = env});
    if (c.anchor_missing) {
        ASSERT_NO_FATAL_FAILURE(sandbox::bring_anchor_back());
    }
    expect_unchanged(before, sandbox::capture());

    EXPECT_EQ(as_json.status, c.status) << as_json.err;
    EXPECT_EQ(as_text.status, c.status) << as_text.err;
    if (c.status == 2) {
        EXPECT_EQ(as_text.out, "");
        EXPECT_NE(as_text.err, "");
        EXPECT_EQ(as_json.err, as_text.err);
    } else {
        EXPECT_EQ(as_text.err, "");
        EXPECT_EQ(as_json.err, "");
        const std::size_t last = as_text.out.rfind('\n', as_text.out.size() - 2);
        EXPECT_EQ(as_text.out.substr(last + 1), c.summary + "\n");
    }
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(as_json.out)) << as_json.out;
    EXPECT_EQ(report.order, (std::vector<std::string>{"anchor", "resources", "clients", "stranded_queues",
                                                      "warnings", "would_clean"}));
    ASSERT_EQ(report["resources"].array.size(), 6U);
    EXPECT_EQ(report["would_clean"].boolean, c.status == 1);
    const std::vector<json::Value> &warnings = report["warnings"].array;
    ASSERT_EQ(warnings.size(), c.warnings.size()) << as_text.out;
    for (std::size_t n = 0; n < warnings.size(); ++n) {
        EXPECT_NE(warnings[n].string.find(c.warnings[n]), std::string::npos) << warnings[n].string;
        if (c.status != 2) {
            EXPECT_NE(as_text.out.find("  ! " + warnings[n].string + "\n"), std::string::npos) << "not in the report";
        }
    }
    if (c.check) c.check(report, crash);

    if (c.verify_with != nullptr) {
        const sandbox::Result run = sandbox::run_zizirive({.args = {c.verify_with}, .env = env});
        EXPECT_EQ(run.status, 0);
        expect_run_did_what_was_reported(report, before, std::string(c.verify_with) == "-d");
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Status, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

// The whole text report, byte for byte, on a small crash.
using StatusReport = sandbox::Test;

TEST_F(StatusReport, TextIsExact) {
    Crash crash;
    ASSERT_NO_THROW(crash = sandbox::make_crash_inside(
                        {.resources = {clientd::kLaunchWait}, .clients = {Client::gone, Client::live}}));
    make_queue_of(kFreePid, 3);
    const sandbox::State before = sandbox::capture();

    const sandbox::Result run = sandbox::run_zizirive({.program = sandbox::Program::status});

    expect_unchanged(before, sandbox::capture());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    auto key = [](const clientd::Resource &resource) {
        return text("0x%08x", static_cast<unsigned>(clientd::resource_key(resource)));
    };
    const auto queue_id = [](std::int32_t pid) {
        return clientd::find_object(clientd::Kind::queue, clientd::client_queue_key(pid)).value_or(-1);
    };
    const char *row = "%-24s %-8s %-10s %-11s %-6s %-5s %-15s %-9s %-8s %s\n";
    const char *client_row = "%-5s %-11s %-19s %-38s %s\n";
    std::string expected = "Client daemon IPC resources under /var/xarncli/shared\n\n";
    expected += text(row, "RESOURCE", "STATE", "ID", "KEY", "OWNER", "MODE", "SIZE", "ATTACHED", "DEFAULT", "-d");
    expected += text(row, "LaunchWait semaphore", "present", "0", key(clientd::kLaunchWait).c_str(), "0", "0666",
                     "1 semaphore", "-", "remove", "remove");
    for (const clientd::Resource &absent :
         {clientd::kRequesterWait, clientd::kStatsFileMap, clientd::kSrvrStatsFileMap})
        expected += text(row, absent.name, "absent", "-", key(absent).c_str(), "-", "-", "-", "-", "absent", "absent");
    expected += text(row, "process table", "present", "0", key(clientd::kProcessTable).c_str(), "0", "0666",
                     "4000 bytes", "0", "keep", "remove");
    expected += text(row, "requester queue", "absent", "-", key(clientd::kRequesterQueue).c_str(), "-", "-", "-", "-",
                     "absent", "absent");
    expected += "\nCLIENTS (occupied slots of the process table)\n";
    expected += text(client_row, "SLOT", "PID", "STATE", "QUEUE", "DEFAULT RUN");
    expected += text(client_row, "996", std::to_string(crash.live[0]).c_str(), "live",
                     text("id %d, 0 messages", queue_id(crash.live[0])).c_str(), "keep");
    expected += text(client_row, "999", std::to_string(crash.gone[0]).c_str(), "gone",
                     text("id %d, 0 messages", queue_id(crash.gone[0])).c_str(), "remove queue, free slot");
    expected += "\nSTRANDED CLIENT QUEUES (key of a gone pid that no slot holds: check each, then remove it)\n";
    expected += text("%-11s %-10s %-11s %-9s %s\n", "ID", "KEY", "PID", "MESSAGES", "REMOVE WITH");
    expected += text("%-11d 0x%08x %-11d %-9d ipcrm -q %d\n", queue_id(kFreePid),
                     static_cast<unsigned>(clientd::client_queue_key(kFreePid)), kFreePid, 3, queue_id(kFreePid));
    expected += "\nSummary: a default run would remove 1 fixed resource and 1 client queue and free 1 slot; -d would "
                "also remove the process table; 1 stranded client queue to check and remove by hand.\n";
    EXPECT_EQ(run.out, expected);
}

// The command line of a modern Linux command.
struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // "" : nothing on standard output
    std::string err_holds;   // "" : nothing on standard error
};

void PrintTo(const OptionCase &c, std::ostream *out) { *out << c.name; }

class StatusOptions : public sandbox::Test, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(StatusOptions, FollowTheConventions) {
    const OptionCase &c = GetParam();
    ASSERT_NO_THROW(sandbox::make_crash_inside(kCrash));
    const sandbox::State before = sandbox::capture();
    const sandbox::Result run = sandbox::run_zizirive({.args = c.args, .program = sandbox::Program::status});
    expect_unchanged(before, sandbox::capture());
    EXPECT_EQ(run.status, c.status);
    if (c.out_starts.empty())
        EXPECT_EQ(run.out, "");
    else
        EXPECT_EQ(run.out.substr(0, c.out_starts.size()), c.out_starts);
    if (c.err_holds.empty())
        EXPECT_EQ(run.err, "");
    else
        EXPECT_NE(run.err.find(c.err_holds), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, StatusOptions,
    ::testing::Values(OptionCase{"LongHelp", {"--help"}, 0, "Usage: zizirive-status [--json]\n", ""},
                      OptionCase{"ShortHelp", {"-h"}, 0, "Usage: zizirive-status [--json]\n", ""},
                      OptionCase{"HelpWinsOverJson", {"--json", "--help"}, 0, "Usage: zizirive-status", ""},
                      OptionCase{"Version", {"--version"}, 0, "zizirive-status (zizirive) ", ""},
                      OptionCase{"ShortJson", {"-j"}, 1, "{\n  \"anchor\"", ""},
                      OptionCase{"UnknownOption", {"--bogus"}, 2, "", "Try 'zizirive-status --help'"},
                      OptionCase{"UnknownShortOption", {"-d"}, 2, "", "Try 'zizirive-status --help'"},
                      OptionCase{"Operand", {"now"}, 2, "", "unexpected argument 'now'"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

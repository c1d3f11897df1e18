// A Client daemon in a pid namespace of its own, still running with its
// clients: only from that namespace is a client's pid judged. From the
// namespace above it (whose numbers for the clients differ) and from a
// sibling namespace (where its table's creator shows as pid 0), zizirive
// judges no slot and treats every occupied one as a client it may not
// inspect, and zizirive-status says so and predicts exactly that.
#include <algorithm>
#include <fstream>
#include <grp.h>

#include "expected.h"
#include "json.h"
#include "prediction.h"
#include "sandbox.h"

namespace {

using clientd::Client;
using expected::text;

const std::string kAttached =
    "- Getting the shared memory id\n"
    "\t- Obtained shared memory id, attempting to attach...\n"
    "- Cycling through process table...\n";

std::string no_access(std::int32_t pid) {
    return text("\t!- No access to pid:>>%d<<, it may still be active\n", pid) +
           "\t!- This process should be terminated prior to client restart\n";
}

// The occupied slots' pids, in slot order.
std::vector<std::int32_t> occupied(const clientd::Crash &crash) {
    std::vector<std::int32_t> pids;
    std::copy_if(crash.slots.begin(), crash.slots.end(), std::back_inserter(pids), [](std::int32_t pid) { return pid != 0; });
    return pids;
}

// The report (JSON), then a -d run, both in pid_namespace (as
// RunOptions::pid_namespace); the run must do what the report predicted.
void report_then_run_destructive(const std::string &pid_namespace, sandbox::Result &status, json::Value &report,
                                 sandbox::Result &run) {
    status = sandbox::run_zizirive(
        {.args = {"--json"}, .program = sandbox::Program::status, .pid_namespace = pid_namespace});
    ASSERT_NO_THROW(report = json::parse(status.out)) << status.out << status.err;
    const sandbox::RunOptions destructive{.args = {"-d"}, .pid_namespace = pid_namespace};
    const prediction::TableView view(destructive);
    const prediction::Snapshot ready = prediction::snapshot(view);
    run = sandbox::run_zizirive(destructive);
    EXPECT_EQ(run.status, 0);
    prediction::expect_run_matches(report, ready, prediction::snapshot(view), true);
}

enum class Where { daemons, parent, sibling };

struct PidNamespaceCase {
    const char *name;
    Where where;
    // Whether the table's creator shows under a pid there (from the
    // parent), or as 0 (from a sibling).
    bool creator_visible;
};

void PrintTo(const PidNamespaceCase &c, std::ostream *out) { *out << c.name; }

class PidNamespaces : public sandbox::Test, public ::testing::WithParamInterface<PidNamespaceCase> {};

TEST_P(PidNamespaces, OnlyTheDaemonsOwnJudgesItsClients) {
    const PidNamespaceCase &c = GetParam();
    sandbox::RunningDaemon daemon;
    ASSERT_NO_THROW(daemon = sandbox::start_daemon_in_own_pid_namespace(
                        {.resources = {clientd::kRequesterQueue},
                         .clients = {Client::live, Client::gone, Client::live, Client::gone}}));
    const clientd::Crash &crash = daemon.crash;
    ASSERT_EQ(crash.live.size(), 2U);
    const std::string pid_namespace = c.where == Where::daemons   ? daemon.pid_namespace
                                      : c.where == Where::sibling ? std::string("new")
                                                                  : std::string();

    sandbox::Result status;
    json::Value report;
    sandbox::Result run;
    ASSERT_NO_FATAL_FAILURE(report_then_run_destructive(pid_namespace, status, report, run));

    if (c.where == Where::daemons) {
        // The live clients stay; the gone ones' queues and slots go, and so
        // do the table and the requester queue (-d, nothing vetoed).
        EXPECT_EQ(status.status, 1) << status.err;
        EXPECT_EQ(report["warnings"].array.size(), 0U) << status.out;
        for (const std::int32_t pid : crash.live) EXPECT_TRUE(sandbox::queue_exists(pid)) << pid;
        for (const std::int32_t pid : crash.gone) EXPECT_FALSE(sandbox::queue_exists(pid)) << pid;
        EXPECT_FALSE(sandbox::exists(clientd::kProcessTable));
        EXPECT_FALSE(sandbox::exists(clientd::kRequesterQueue));
        return;
    }
    const std::int32_t creator = c.creator_visible ? daemon.pid : 0;
    std::string sweep = kAttached +
                        text("\t!- Table was made in another pid namespace (creator pid:>>%d<<), no client is "
                             "judged\n",
                             creator);
    // Where to judge them: in the namespace of the creator that is seen
    // alive there, else in the daemon's, or by hand once it has ended.
    if (c.creator_visible)
        sweep += text("\t!- Judge them in that pid namespace: nsenter --target %d --ipc --pid zizirive -v\n", creator);
    else
        sweep += "\t!- Judge them in the daemon's pid namespace while it runs: nsenter --target <its pid> --ipc --pid "
                 "zizirive -v\n"
                 "\t!- Once it and its clients have ended, zizirive-status lists what to remove by hand\n"
                 "\t!- A unit with PrivatePIDs=yes whose clients are its children: see ZIZIRIVE_TABLE_OF_THIS_UNIT "
                 "in zizirive(1)\n";
    for (const std::int32_t pid : occupied(crash)) sweep += no_access(pid);
    sweep += "- Active processes detected, not removing shared memory\n";
    EXPECT_EQ(expected::between(run.out, expected::kSweepStage), sweep);
    // Nothing of a live daemon is touched: no queue, no slot, neither the
    // table nor the requester queue.
    for (const std::int32_t pid : crash.live) EXPECT_TRUE(sandbox::queue_exists(pid)) << pid;
    for (const std::int32_t pid : crash.gone) EXPECT_TRUE(sandbox::queue_exists(pid)) << pid;
    EXPECT_EQ(clientd::read_table(), std::optional<std::vector<std::int32_t>>(crash.slots));
    EXPECT_TRUE(sandbox::exists(clientd::kRequesterQueue));

    // The report says why, and says that no queue can be called stranded.
    EXPECT_EQ(status.status, 2) << status.err;
    for (const json::Value &client : report["clients"].array) {
        EXPECT_EQ(client["state"].string, "not-judged");
        EXPECT_EQ(client["action"].string, "keep");
    }
    ASSERT_EQ(report["warnings"].array.size(), 2U) << status.out;
    EXPECT_NE(report["warnings"][0].string.find(text(
                  "the process table was made in another pid namespace (its creator shows as pid %d)", creator)),
              std::string::npos)
        << report["warnings"][0].string;
    const std::string advice = c.creator_visible ? text("zizirive-status --target %d, nsenter --target %d --ipc --pid "
                                                        "zizirive -v",
                                                        creator, creator)
                                                 : std::string("it was made where nothing here can see: where its "
                                                               "maker still runs, judge them in its pid namespace; "
                                                               "where that has ended (PrivatePIDs=yes: see "
                                                               "ZIZIRIVE_TABLE_OF_THIS_UNIT in zizirive(1)), see BY "
                                                               "HAND");
    EXPECT_NE(report["warnings"][0].string.find(advice), std::string::npos) << report["warnings"][0].string;
    // BY HAND: the table and the queue of every occupied slot, by id.
    const json::Value &by_hand = report["by_hand"];
    ASSERT_EQ(by_hand.array.size(), 1 + crash.queues.size()) << status.out;
    EXPECT_EQ(by_hand[0].string, text("ipcrm -m %d", *clientd::find_object(clientd::Kind::shmem,
                                                                          clientd::resource_key(clientd::kProcessTable))));
    for (std::size_t n = 1; n < by_hand.array.size(); ++n) EXPECT_EQ(by_hand[n].string.rfind("ipcrm -q ", 0), 0U);
    EXPECT_NE(status.err.find("no queue is called stranded"), std::string::npos) << status.err;
}

INSTANTIATE_TEST_SUITE_P(Callers, PidNamespaces,
                         ::testing::Values(PidNamespaceCase{"InTheDaemonsNamespace", Where::daemons, true},
                                           PidNamespaceCase{"FromTheParentNamespace", Where::parent, true},
                                           PidNamespaceCase{"FromASiblingNamespace", Where::sibling, false}),
                         [](const ::testing::TestParamInfo<PidNamespaceCase> &info) { return info.param.name; });

}  // namespace

namespace {

// Who holds the table attached, beside who made it. The daemon keeps its
// table attached while it runs; a restarted daemon reuses the table of one
// that crashed, so the creator shows dead while the holder lives on.
enum class Held {
    // The creator died in a child namespace, and a daemon restarted there
    // holds the table with live clients; run from the parent, where the
    // dead creator's number reads as one of the parent's own.
    restarted_below,
    // The first daemon's namespace ended with every process in it; a
    // daemon restarted in a new namespace holds the table, which has
    // numbers of both; run inside the new one.
    ended_then_new_inside,
    // The creator died in the caller's own namespace, and a process of
    // that namespace holds the table: the slots are the caller's.
    restarted_here,
};

struct HeldCase {
    const char *name;
    Held held;
};

void PrintTo(const HeldCase &c, std::ostream *out) { *out << c.name; }

class HeldTables : public sandbox::Test, public ::testing::WithParamInterface<HeldCase> {};

// The slots of a table, moved past slot 500, where a restarted daemon's own
// clients (from slot 999 down) leave them.
std::vector<std::pair<std::size_t, std::int32_t>> moved_below(const clientd::Crash &crash) {
    std::vector<std::pair<std::size_t, std::int32_t>> moved;
    for (const std::int32_t pid : occupied(crash)) moved.emplace_back(500 + moved.size(), pid);
    return moved;
}

TEST_P(HeldTables, AreJudgedOnlyWhereEveryHolderIsOfTheCallersNamespace) {
    const HeldCase &c = GetParam();
    clientd::Crash crash;  // the clients whose queues must stay or go
    std::vector<std::int32_t> live;
    std::vector<std::int32_t> gone;
    std::string pid_namespace;
    std::string reason;  // the trace's line that says why no client is judged; empty: they are judged
    sandbox::RunningDaemon first;
    sandbox::RunningDaemon second;
    switch (c.held) {
    case Held::restarted_below:
        ASSERT_NO_THROW(first = sandbox::start_daemon_in_own_pid_namespace(
                            {.resources = {clientd::kRequesterQueue},
                             .clients = {Client::live, Client::gone, Client::live, Client::gone}},
                            {.table = sandbox::DaemonPlace::Table::held_after_maker}));
        crash = first.crash;
        live = crash.live;
        gone = crash.gone;
        reason = text("\t!- Table is attached by pid:>>%d<< of another pid namespace, no client is judged\n",
                      first.pid);
        break;
    case Held::ended_then_new_inside:
        ASSERT_NO_THROW(first = sandbox::start_daemon_in_own_pid_namespace(
                            {.resources = {clientd::kRequesterQueue}, .clients = {Client::live, Client::gone}}));
        ASSERT_NO_FATAL_FAILURE(sandbox::end_daemon_and_its_namespace(first));
        ASSERT_NO_THROW(second = sandbox::start_daemon_in_own_pid_namespace(
                            {.clients = {Client::live, Client::live},
                             .raw_slots = moved_below(first.crash),
                             .reuse_table = true},
                            {.table = sandbox::DaemonPlace::Table::held}));
        crash = second.crash;
        live = second.crash.live;
        gone = first.crash.queues;  // the first namespace's: gone, but nothing here can tell
        pid_namespace = second.pid_namespace;
        reason = "\t!- Table was made in another pid namespace (creator pid:>>0<<), no client is judged\n";
        break;
    case Held::restarted_here:
        ASSERT_NO_THROW(crash = sandbox::make_crash_inside(
                            {.resources = {clientd::kRequesterQueue},
                             .clients = {Client::live, Client::gone, Client::live, Client::gone}}));
        ASSERT_NO_FATAL_FAILURE(sandbox::hold_table_attached());
        live = crash.live;
        gone = crash.gone;
        break;
    }
    const std::vector<std::int32_t> slots = *clientd::read_table();

    sandbox::Result status;
    json::Value report;
    sandbox::Result run;
    ASSERT_NO_FATAL_FAILURE(report_then_run_destructive(pid_namespace, status, report, run));

    for (const std::int32_t pid : live) EXPECT_TRUE(sandbox::queue_exists(pid)) << "live client " << pid;
    if (reason.empty()) {
        // Judged: the gone clients' queues go; the live ones veto -d.
        for (const std::int32_t pid : gone) EXPECT_FALSE(sandbox::queue_exists(pid)) << "gone client " << pid;
        EXPECT_EQ(run.out.find("!- "), std::string::npos) << run.out;
        for (const json::Value &client : report["clients"].array) EXPECT_NE(client["state"].string, "not-judged");
        return;
    }
    // Not judged: no queue and no slot is touched, and -d is vetoed.
    for (const std::int32_t pid : gone) EXPECT_TRUE(sandbox::queue_exists(pid)) << "client " << pid;
    EXPECT_EQ(clientd::read_table(), std::optional<std::vector<std::int32_t>>(slots));
    EXPECT_TRUE(sandbox::exists(clientd::kProcessTable));
    EXPECT_NE(run.out.find(reason), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("- Active processes detected, not removing shared memory\n"), std::string::npos);
    EXPECT_EQ(run.out.find("is no longer active"), std::string::npos) << run.out;
    EXPECT_EQ(status.status, 2) << status.err;
    for (const json::Value &client : report["clients"].array) EXPECT_EQ(client["state"].string, "not-judged");
    EXPECT_FALSE(report["by_hand"].is_null());
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldTables,
                         ::testing::Values(HeldCase{"RestartedInAChildNamespaceRunFromTheParent", Held::restarted_below},
                                           HeldCase{"EndedNamespaceThenANewOneRunInsideTheNewOne",
                                                    Held::ended_then_new_inside},
                                           HeldCase{"RestartedInTheCallersNamespace", Held::restarted_here}),
                         [](const ::testing::TestParamInfo<HeldCase> &info) { return info.param.name; });

// The administrator's word that every writer of the table ran in this
// unit is acted on only where the kernel shows nothing against it. Here
// the table is made outside the commands' pid namespace (its creator shows
// as 0), as under PrivatePIDs=yes, and each case shows something against
// the word, or a word that is not "yes": no client is judged.
struct WordCase {
    const char *name;
    const char *value;
    bool held;         // a process of the commands' namespace holds the table
    const char *why;   // the trace's reason
    bool cgroup = false;  // the reason is the caller's cgroup, which shows only where cgroup2 is mounted
};

void PrintTo(const WordCase &c, std::ostream *out) { *out << c.name; }

// Whether a cgroup2 file system is mounted here (a chroot's fresh root may
// have none, and the word is then refused for that).
bool cgroup2_mounted() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);)
        if (line.find(" - cgroup2 ") != std::string::npos) return true;
    return false;
}

class UnitWords : public sandbox::Test, public ::testing::WithParamInterface<WordCase> {};

TEST_P(UnitWords, AreNotActedOnAgainstWhatTheKernelShows) {
    const WordCase &c = GetParam();
    const char *const why = c.cgroup && !cgroup2_mounted() ? "no cgroup2 file system is mounted here" : c.why;
    clientd::Crash crash;
    ASSERT_NO_THROW(crash = clientd::make_crash({.clients = {Client::gone, Client::gone}}));
    if (c.held) {
        ASSERT_NO_FATAL_FAILURE(sandbox::hold_table_attached());
    }
    const std::vector<std::string> env = {std::string("ZIZIRIVE_TABLE_OF_THIS_UNIT=") + c.value};

    const sandbox::Result status = sandbox::run_zizirive({.args = {"--json"}, .program = sandbox::Program::status, .env = env});
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(status.out)) << status.out << status.err;
    const sandbox::Result run = sandbox::run_zizirive({.args = {"-v"}, .env = env});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(text("\t!- ZIZIRIVE_TABLE_OF_THIS_UNIT not acted on: %s\n", why)), std::string::npos)
        << run.out;
    for (const std::int32_t pid : crash.gone) EXPECT_TRUE(sandbox::queue_exists(pid)) << pid;
    EXPECT_EQ(clientd::read_table(), std::optional<std::vector<std::int32_t>>(crash.slots));
    const std::vector<json::Value> &warnings = report["warnings"].array;
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const json::Value &warning) {
        return warning.string == text("ZIZIRIVE_TABLE_OF_THIS_UNIT is not acted on: %s", why);
    })) << status.out;
    for (const json::Value &client : report["clients"].array) EXPECT_EQ(client["state"].string, "not-judged");
}

INSTANTIATE_TEST_SUITE_P(
    Words, UnitWords,
    ::testing::Values(WordCase{"WhileAProcessHoldsTheTable", "yes", true, "the table is attached by 1 process"},
                      WordCase{"BesideOtherProcessesOfItsCgroup", "yes", false,
                               "another process is in the caller's cgroup", true},
                      WordCase{"OtherThanYes", "1", false, "its value is not yes"}),
    [](const ::testing::TestParamInfo<WordCase> &info) { return info.param.name; });

}  // namespace

namespace {

using LongStatus = sandbox::Test;

// The creator's /proc/PID/status tells its pid namespace on its NSpid
// line, after a Groups line that 3000 supplementary groups make longer
// than any line buffer: the namespace is still told, and the clients are
// judged in the daemon's own.
TEST_F(LongStatus, ALiveCreatorWithManyGroupsIsToldOfItsNamespace) {
    sandbox::RunningDaemon daemon;
    ASSERT_NO_THROW(daemon = sandbox::start_daemon_in_own_pid_namespace(
                        {.clients = {Client::live, Client::gone}}, {.then = [] {
                            std::vector<gid_t> groups(3000);
                            for (std::size_t n = 0; n < groups.size(); ++n) groups[n] = static_cast<gid_t>(10000 + n);
                            return setgroups(groups.size(), groups.data()) == 0;
                        }}));
    const sandbox::Result run = sandbox::run_zizirive({.args = {"-v"}, .pid_namespace = daemon.pid_namespace});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("!- "), std::string::npos) << run.out;
    for (const std::int32_t pid : daemon.crash.live) EXPECT_TRUE(sandbox::queue_exists(pid)) << pid;
    for (const std::int32_t pid : daemon.crash.gone) EXPECT_FALSE(sandbox::queue_exists(pid)) << pid;
}

}  // namespace

// A Client daemon in a pid namespace of its own, still running with its
// clients: only from that namespace is a client's pid judged. From the
// namespace above it (whose numbers for the clients differ) and from a
// sibling namespace (where its table's creator shows as pid 0), zizirive
// judges no slot and treats every occupied one as a client it may not
// inspect, and zizirive-status says so and predicts exactly that.
#include <algorithm>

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

    const sandbox::Result status = sandbox::run_zizirive(
        {.args = {"--json"}, .program = sandbox::Program::status, .pid_namespace = pid_namespace});
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(status.out)) << status.out << status.err;
    const prediction::TableView view;
    const prediction::Snapshot ready = prediction::snapshot(view);
    const sandbox::Result run = sandbox::run_zizirive({.args = {"-d"}, .pid_namespace = pid_namespace});
    EXPECT_EQ(run.status, 0);
    prediction::expect_run_matches(report, ready, prediction::snapshot(view), true);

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
    EXPECT_NE(report["warnings"][0].string.find("--target PID, nsenter --pid"), std::string::npos);
    EXPECT_NE(status.err.find("no queue is called stranded"), std::string::npos) << status.err;
}

INSTANTIATE_TEST_SUITE_P(Callers, PidNamespaces,
                         ::testing::Values(PidNamespaceCase{"InTheDaemonsNamespace", Where::daemons, true},
                                           PidNamespaceCase{"FromTheParentNamespace", Where::parent, true},
                                           PidNamespaceCase{"FromASiblingNamespace", Where::sibling, false}),
                         [](const ::testing::TestParamInfo<PidNamespaceCase> &info) { return info.param.name; });

}  // namespace

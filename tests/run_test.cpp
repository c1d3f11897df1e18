// Whole runs, byte for byte from the banner to the completion line, and
// every object afterwards.
#include "expected.h"
#include "sandbox.h"

namespace {

using clientd::Client;
using expected::text;

// The middle of the output when none of the daemon's objects exist: both semaphores and both
// shared memory segments report not active, and with no process table found the queue stage stops
// before any pid is searched.
const std::string kBareAnchorFixedStage =
    "Attempting to clean Semaphores...\n"
    "- Clearing LaunchWait semaphore...\n"
    "\t- LaunchWait sempahore not active\n"
    "- Clearing RequesterWait semaphore...\n"
    "\t- RequesterWait semaphore not active\n"
    "\t- StatsFileMap shmem not active\n"
    "\t- SrvrStatsFileMap shmem not active\n"
    "Attempting to clean IPC queues...\n"
    "- Getting the shared memory id\n"
    "\t- No shared memory table found in memory\n";

using WholeRun = sandbox::Test;

// With only the anchor file in place and no IPC objects, a run has nothing to remove and must exit
// 0 with an empty standard error.
TEST_F(WholeRun, VerboseWhereOnlyTheAnchorExists) {
    const sandbox::Result run = sandbox::run_zizirive({.args = {"-v"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string(expected::kBanner) + "\nVerbose mode active\n" + kBareAnchorFixedStage +
                           "\n  VURIRAZ cleanup complete.\n");
    // The run must also create nothing: the sandbox's private IPC namespace stays empty
    // afterwards.
    EXPECT_TRUE(clientd::list_objects().empty());
}

// Same starting point as the verbose run; the destructive run's output adds only the requester
// queue check, which also finds nothing.
TEST_F(WholeRun, DestructiveWhereOnlyTheAnchorExists) {
    const sandbox::Result run = sandbox::run_zizirive({.args = {"-d"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string(expected::kBanner) + "\nDestructive mode active\n" + kBareAnchorFixedStage +
                           "- Ensuring requester queue has been terminated...\n"
                           "\t- No requester queue handle found in memory\n"
                           "\n  VURIRAZ cleanup complete.\n");
    EXPECT_TRUE(clientd::list_objects().empty());
}

// The road of a destructive run after a crash: everything of the daemon
// goes, but the live client and its queue.
TEST_F(WholeRun, DestructiveAfterACrash) {
    // Crash is default-built here so that the assignment inside ASSERT_NO_THROW can fill it; the
    // scenario maker runs in a forked child and reports the pids of its live and gone clients back
    // over a pipe.
    clientd::Crash crash;
    ASSERT_NO_THROW(crash = sandbox::make_crash_inside({.resources = {clientd::kLaunchWait, clientd::kRequesterWait,
                                                               clientd::kStatsFileMap, clientd::kSrvrStatsFileMap,
                                                               clientd::kRequesterQueue},
                                                 .clients = {Client::gone, Client::live}}));
    // The objects and process table before the run, so that anything the tool creates or changes
    // can be found by comparison.
    const sandbox::State before = sandbox::capture();

    const sandbox::Result run = sandbox::run_zizirive({.args = {"-d"}});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string(expected::kBanner) +
                           "\nDestructive mode active\n"
                           "Attempting to clean Semaphores...\n"
                           "- Clearing LaunchWait semaphore...\n"
                           "\t- Semaphore cleared successfully\n"
                           "- Clearing RequesterWait semaphore...\n"
                           "\t- Semaphore cleared successfully\n"
                           "\t- Memory cleared successfully\n"
                           "\t- Memory cleared successfully\n"
                           "Attempting to clean IPC queues...\n"
                           "- Getting the shared memory id\n"
                           "\t- Obtained shared memory id, attempting to attach...\n"
                           "- Cycling through process table...\n" +
                           text("\t- Searching for pid:>>%d<< indicated an active process\n", crash.live[0]) +
                           text("\t- Pid:>>%d<< is no longer active, checking for IPC queues\n", crash.gone[0]) +
                           "\t- Found IPC queue, attempting cleanup...\n"
                           "\t- Message queue removed\n"
                           "- Checking for shared memory table...\n"
                           "\t- Shared memory table found, removing...\n"
                           "\t- Shared memory table removed successfully\n"
                           "- Ensuring requester queue has been terminated...\n"
                           "\t- Queue terminated successfully\n"
                           "\n  VURIRAZ cleanup complete.\n");

    const sandbox::State after = sandbox::capture();
    // Each object left after the run must equal one from before, so the tool neither created nor
    // altered any object.
    sandbox::expect_nothing_created(before, after);
    // The semaphores, both shared memory segments, the requester queue, the gone client's queue
    // and the process table must all be gone, leaving exactly one object.
    ASSERT_EQ(after.objects.size(), 1U) << "only the live client's queue remains";
    EXPECT_EQ(after.objects[0].key, clientd::client_queue_key(crash.live[0]));
    EXPECT_EQ(after.objects[0].kind, clientd::Kind::queue);
}

}  // namespace

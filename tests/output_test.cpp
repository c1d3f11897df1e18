// A run whose standard output fails still cleans everything and ends
// with status 0: output is a report, not a condition of the cleanup.
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "expected.h"
#include "sandbox.h"

namespace {

using clientd::Client;
using sandbox::Output;

struct OutputCase {
    const char *name;
    Output output;
};

void PrintTo(const OutputCase &c, std::ostream *out) { *out << c.name; }

class OutputFailure : public sandbox::Test, public ::testing::WithParamInterface<OutputCase> {};

// Enough gone clients that the trace outgrows the output buffer, so the
// first write fails in the middle of the sweep, not at exit.
constexpr std::size_t kGoneClients = 300;

TEST_P(OutputFailure, CleanupCompletes) {
    clientd::Scenario scenario{.resources = {clientd::kLaunchWait, clientd::kRequesterWait, clientd::kStatsFileMap,
                                             clientd::kSrvrStatsFileMap, clientd::kRequesterQueue}};
    scenario.clients.assign(kGoneClients, Client::gone);
    scenario.clients.push_back(Client::live);
    clientd::Crash crash;
    ASSERT_NO_THROW(crash = sandbox::make_crash_inside(scenario));

    const sandbox::Result run = sandbox::run_zizirive({.args = {"-d"}, .output = GetParam().output});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<clientd::Object> left = clientd::list_objects();
    ASSERT_EQ(left.size(), 1U) << "only the live client's queue may remain";
    EXPECT_EQ(left[0].key, clientd::client_queue_key(crash.live[0]));
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputFailure,
                         ::testing::Values(OutputCase{"Closed", Output::closed}, OutputCase{"DevFull", Output::full},
                                           OutputCase{"ReaderGone", Output::broken_pipe}),
                         [](const auto &info) { return info.param.name; });

// A stop asked for while the run is blocked on a full pipe (a reader that
// has stalled, journald under load) waits for the run's end: every queue
// removed has its line, no line is cut, and the stop then takes effect.
struct StopCase {
    const char *name;
    int signal;
};

void PrintTo(const StopCase &c, std::ostream *out) { *out << c.name; }

class StopDuringTheRun : public sandbox::Test, public ::testing::WithParamInterface<StopCase> {};

// Gone clients enough that the trace outgrows a pipe many times over.
constexpr std::int32_t kStrandedClients = 1000;
constexpr std::int32_t kFirstGonePid = 30001;

TEST_P(StopDuringTheRun, IsHeldUntilTheTraceIsWhole) {
    clientd::Scenario scenario;
    for (std::int32_t n = 0; n < kStrandedClients; ++n)
        scenario.raw_slots.emplace_back(static_cast<std::size_t>(n), kFirstGonePid + n);
    ASSERT_NO_THROW(sandbox::make_crash_inside(scenario));
    for (std::int32_t n = 0; n < kStrandedClients; ++n)
        ASSERT_NO_FATAL_FAILURE(sandbox::make_queue(clientd::client_queue_key(kFirstGonePid + n), 0));

    int trace[2];
    ASSERT_EQ(pipe2(trace, O_CLOEXEC), 0);
    const pid_t tool = fork();
    ASSERT_NE(tool, -1);
    if (tool == 0) {
        dup2(trace[1], 1);
        execl(sandbox::program_path(sandbox::Program::zizirive), "zizirive", "-v", nullptr);
        _exit(127);
    }
    close(trace[1]);
    // Stopped when the pipe is full: the tool is blocked in its write.
    const int capacity = fcntl(trace[0], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int waiting = 0; ioctl(trace[0], FIONREAD, &waiting) == 0 && waiting < capacity;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pipe never filled: " << waiting << " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(kill(tool, GetParam().signal), 0);

    std::string out;
    char buffer[65536];
    for (;;) {
        pollfd ready{trace[0], POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the tool stopped writing without ending";
        const ssize_t got = read(trace[0], buffer, sizeof buffer);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    close(trace[0]);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal) << "status " << status;
    std::size_t removed = 0;
    for (std::size_t at = 0; (at = out.find("\t- Message queue removed\n", at)) != std::string::npos; ++at) ++removed;
    EXPECT_EQ(removed, static_cast<std::size_t>(kStrandedClients));
    ASSERT_GE(out.size(), std::string(expected::kComplete).size());
    EXPECT_EQ(out.substr(out.size() - std::string(expected::kComplete).size()), expected::kComplete);
    const std::vector<clientd::Object> left = clientd::list_objects();
    ASSERT_EQ(left.size(), 1U) << "only the table may remain";
    EXPECT_EQ(left[0].key, clientd::resource_key(clientd::kProcessTable));
}

INSTANTIATE_TEST_SUITE_P(Stops, StopDuringTheRun,
                         ::testing::Values(StopCase{"Interrupt", SIGINT}, StopCase{"Terminate", SIGTERM},
                                           StopCase{"HangUp", SIGHUP}),
                         [](const auto &info) { return info.param.name; });

}  // namespace

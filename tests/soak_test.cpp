// Live churn: while a running daemon keeps starting, ending and losing
// clients, the tool runs again and again in the default mode, then once in
// destructive mode. No live client may lose its slot or its queue.
//   ZIZIRIVE_SOAK_SECONDS sets the length (default 4); the run prints its
//   figures.
#include <chrono>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

using clientd::Kind;
using clientd::Object;

double soak_seconds() {
    const char *value = std::getenv("ZIZIRIVE_SOAK_SECONDS");
    return value != nullptr ? std::atof(value) : 4.0;
}

using LiveChurn = sandbox::Test;

TEST_F(LiveChurn, NoLiveClientIsEverTouched) {
    const double seconds = soak_seconds();
    ASSERT_NO_THROW(sandbox::make_crash_inside({.resources = {clientd::kLaunchWait, clientd::kRequesterWait,
                                                       clientd::kStatsFileMap, clientd::kSrvrStatsFileMap,
                                                       clientd::kRequesterQueue}}));
    const std::vector<Object> initial = clientd::list_objects();
    const std::optional<int> requester =
        clientd::find_object(Kind::queue, clientd::resource_key(clientd::kRequesterQueue));
    ASSERT_TRUE(requester.has_value());

    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t daemon = fork();
    ASSERT_NE(daemon, -1);
    if (daemon == 0) {
        close(channel[0]);
        clientd::ChurnReport report;
        try {
            // Runs past the default-mode phase; the destructive run ends it.
            report = clientd::churn({.seconds = seconds * 4, .live_target = 20, .seed = 7});
        } catch (...) {
            _exit(2);
        }
        _exit(write(channel[1], &report, sizeof report) == sizeof report ? 0 : 3);
    }
    close(channel[1]);

    std::size_t runs = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const sandbox::Result run = sandbox::run_zizirive({});
        ++runs;
        ASSERT_EQ(run.status, 0) << "run " << runs << ": " << run.err;
        ASSERT_EQ(run.err, "");
        // Client queues come and go with the daemon; every other object is
        // one of the start, and the tool never made one again.
        for (const Object &object : clientd::list_objects()) {
            if (object.kind == Kind::queue && object.id != *requester) continue;
            ASSERT_NE(std::find(initial.begin(), initial.end(), object), initial.end())
                << "object created: key " << std::hex << object.key;
        }
        ASSERT_TRUE(sandbox::exists(clientd::kProcessTable));
        ASSERT_EQ(clientd::find_object(Kind::queue, clientd::resource_key(clientd::kRequesterQueue)), requester);
    }

    const sandbox::Result destructive = sandbox::run_zizirive({.args = {"-d"}});
    ++runs;
    EXPECT_EQ(destructive.status, 0);
    EXPECT_FALSE(sandbox::exists(clientd::kProcessTable));
    EXPECT_FALSE(sandbox::exists(clientd::kRequesterQueue));

    clientd::ChurnReport report;
    ASSERT_EQ(read(channel[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
    close(channel[0]);
    int status = 0;
    waitpid(daemon, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::printf("soak: %zu runs, %zu clients started (%zu ended cleanly, %zu crashed), %zu violations\n", runs,
                report.started, report.ended, report.crashed, report.violations);
    EXPECT_TRUE(report.table_removed) << "the daemon did not see its table go";
    EXPECT_EQ(report.violations, 0U);
    EXPECT_GT(report.started, 0U);
}

}  // namespace

// A run whose standard output fails still cleans everything and ends
// with status 0: output is a report, not a condition of the cleanup.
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

}  // namespace

// The simulated Client daemon refuses to make, change or signal anything in
// the machine's own IPC namespace, where a real daemon and its clients may
// live. These tests run it there on purpose, in private mount and pid
// namespaces only (a tmpfs on /var, so the machine's files stay as they
// are), and check that no IPC object appears in the machine's namespace.
// The subject runs as nobody, without capabilities and without groups: a
// regression of its guard could then remove no object of the machine's
// (none is nobody's to remove), and the refusal still shows. In a test's
// own namespaces, its end waits for the clients it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "clientd/scenario.h"
#include "sandbox.h"

namespace {

struct SimulatorCase {
    const char *name;
    const char *program;
    std::vector<std::string> args;
    bool refuses;  // false: read-only, allowed anywhere
};

void PrintTo(const SimulatorCase &c, std::ostream *out) { *out << c.name; }

constexpr int kAnchorMade = 100;  // the exit status that says the anchor was made

bool in_initial_ipc_namespace() {
    struct stat ns {};
    return stat("/proc/self/ns/ipc", &ns) == 0 && ns.st_ino == 0xEFFFFFFFU;
}

// Child side: private mount and pid namespaces with a tmpfs on /var, the
// IPC namespace left as it is; the program runs as the pid namespace's init.
// Exits with the program's status, or kAnchorMade if it made the anchor.
[[noreturn]] void run_in_machine_ipc(int program_fd, const std::vector<std::string> &args, int output) {
    // /var open to all (as /tmp), so that nobody could make the anchor there
    // if its guard let it.
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/var", "tmpfs", 0, "mode=1777") != 0)
        _exit(124);
    const pid_t program = fork();
    if (program == 0) {
        constexpr uid_t kNobody = 65534;
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(123);
        std::vector<char *> argv;
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        char *envp[] = {nullptr};
        dup2(output, 1);
        dup2(output, 2);
        fexecve(program_fd, argv.data(), envp);
        _exit(127);
    }
    int status = 0;
    if (program == -1 || waitpid(program, &status, 0) != program) _exit(125);
    if (access(clientd::kAnchorPath, F_OK) == 0) _exit(kAnchorMade);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

class SimulatorOnTheMachine : public ::testing::TestWithParam<SimulatorCase> {};

TEST_P(SimulatorOnTheMachine, RefusesToActOutsideAPrivateIpcNamespace) {
    const SimulatorCase &c = GetParam();
    if (!in_initial_ipc_namespace()) {
        if (sandbox::has_left_its_namespaces())
            GTEST_SKIP() << "an earlier test in this process left the machine's IPC namespace; ctest runs each "
                            "test in a process of its own";
        GTEST_SKIP() << "the suite runs in an IPC namespace of its own (a container, say), not the machine's, "
                        "where alone the refusal can be checked";
    }
    const int program_fd = open(c.program, O_RDONLY | O_CLOEXEC);
    ASSERT_NE(program_fd, -1) << c.program;
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const std::vector<clientd::Object> before = clientd::list_objects();

    std::vector<std::string> args{c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) run_in_machine_ipc(program_fd, args, output[1]);
    close(output[1]);
    close(program_fd);
    std::string said;
    char buffer[4096];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(got));
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);

    EXPECT_NE(code, kAnchorMade) << "the anchor was made";
    if (c.refuses) {
        EXPECT_NE(code, 0) << said;
        EXPECT_NE(said.find("refusing to act in the machine's own IPC namespace"), std::string::npos) << said;
    } else {
        EXPECT_EQ(code, 0) << said;
    }
    for (const clientd::Object &object : clientd::list_objects())
        EXPECT_NE(std::find(before.begin(), before.end(), object), before.end())
            << "an object appeared in the machine's IPC namespace: key " << std::hex << object.key;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SimulatorOnTheMachine,
    ::testing::Values(
        SimulatorCase{"Crash", CLIENTD_SIM, {"crash", "--fixed", "--requester", "--gone", "1", "--live", "1"}, true},
        SimulatorCase{"End", CLIENTD_SIM, {"end"}, true},
        SimulatorCase{"Churn", CLIENTD_SIM, {"churn", "--seconds", "1"}, true},
        SimulatorCase{"BenchmarkScenarios", BENCH_DRIVER, {"zizirive", "floor", "exit-only", "1"}, true},
        SimulatorCase{"StatusIsReadOnly", CLIENTD_SIM, {"status"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

using SimulatorEnd = sandbox::Test;

// `clientd-sim end` returns once the clients it ended are gone: what runs
// next finds them gone however fast it starts, natively or under qemu-user.
TEST_F(SimulatorEnd, ReturnsOnceEveryLiveClientIsGone) {
    clientd::Crash crash;
    ASSERT_NO_THROW(crash = sandbox::make_crash_inside(
                        {.clients = {clientd::Client::live, clientd::Client::live, clientd::Client::live}}));
    ASSERT_EQ(crash.live.size(), 3U);
    const pid_t ender = fork();  // in the clients' pid namespace, as the command runs
    if (ender == 0) {
        const int ended = clientd::end_live_clients();
        int still_there = 0;
        for (const std::int32_t pid : crash.live)
            if (clientd::is_alive(pid)) ++still_there;
        _exit(ended == 3 && still_there == 0 ? 0 : 10 + still_there);
    }
    int status = 0;
    ASSERT_EQ(waitpid(ender, &status, 0), ender);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the clients still there when it returned";

    const sandbox::Result run = sandbox::run_zizirive({.args = {"-v"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("indicated an active process"), std::string::npos) << run.out;
    for (const std::int32_t pid : crash.live) EXPECT_FALSE(sandbox::queue_exists(pid)) << "the queue of " << pid;
}

// Run from the parent of the pid namespace whose numbers the table holds,
// `end` meets a process of its own namespace that has a live client's
// number: it signals neither that process nor anything else.
TEST_F(SimulatorEnd, SignalsOnlyTheClientsItStarted) {
    sandbox::RunningDaemon daemon;
    ASSERT_NO_THROW(daemon = sandbox::start_daemon_in_own_pid_namespace({.clients = {clientd::Client::live}}));
    ASSERT_EQ(daemon.crash.live.size(), 1U);
    const std::int32_t number = daemon.crash.live[0];
    ASSERT_NO_FATAL_FAILURE(sandbox::set_next_pid(number));
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t bystander = fork();
    ASSERT_NE(bystander, -1);
    if (bystander == 0) {
        const pid_t own = getpid();  // as the test's pid namespace numbers it
        if (write(channel[1], &own, sizeof own) != sizeof own) _exit(1);
        for (;;) pause();
    }
    close(channel[1]);
    pid_t own = 0;
    ASSERT_EQ(read(channel[0], &own, sizeof own), static_cast<ssize_t>(sizeof own));
    close(channel[0]);
    ASSERT_EQ(own, number) << "the bystander did not get the client's number";
    const pid_t ender = fork();
    ASSERT_NE(ender, -1);
    if (ender == 0) _exit(clientd::end_live_clients());
    int status = 0;
    ASSERT_EQ(waitpid(ender, &status, 0), ender);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it signalled " << WEXITSTATUS(status);
    EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "the bystander was ended";
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
}

}  // namespace

namespace {

// The test bed's own waits: a daemon that dies before it has made its
// scenario fails the start at once, not after a wait with no end (the
// start's holder kept the channel open, and a test hung for its whole
// time limit).
using DaemonStart = sandbox::Test;

TEST_F(DaemonStart, FailsAtOnceWhenTheDaemonDiesFirst) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(sandbox::start_daemon_in_own_pid_namespace({}, {.then = [] { return false; }}), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

}  // namespace

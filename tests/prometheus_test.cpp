// zizirive-status --prometheus and --output, checked with Debian's own
// Prometheus tools (scripts/prometheus-tools fetches them): promtool's
// linter on the output of several scenarios, and node_exporter's textfile
// collector serving a scenario's file on loopback, in a private network
// namespace.
#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

using clientd::Client;

// Both tools are found under the folder set at build time by ZIZIRIVE_PROMETHEUS_BIN.
constexpr char kPromtool[] = ZIZIRIVE_PROMETHEUS_BIN "/promtool";
constexpr char kNodeExporter[] = ZIZIRIVE_PROMETHEUS_BIN "/prometheus-node-exporter";
// Queue keys made outside a scenario come from this pid and the ones after it.
constexpr std::int32_t kFreePid = 30001;

// Reads the whole file as bytes; a file that cannot be opened reads as "".
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The report without the inode number of its mount namespace.
std::string without_mount_namespace(std::string report) {
    // Erases from "mnt": up to, but not including, the next comma, so `"mnt": 123, "pid"` becomes
    // `, "pid"`; with no comma after it, the rest of the text goes.
    const std::size_t at = report.find("\"mnt\": ");
    if (at != std::string::npos) report.erase(at, report.find(',', at) - at);
    return report;
}

// What promtool's linter says of the metrics in path; "" when nothing.
std::string promtool_says(const std::string &path) {
    // The shell feeds the file on stdin, merges stderr into stdout and appends "exit" with the
    // status, so a clean lint reads exactly "exit 0\n"; a failed popen gives "", which never
    // matches.
    const std::string command = std::string(kPromtool) + " check metrics < " + path + " 2>&1; echo \"exit $?\"";
    std::string said;
    if (std::FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
        pclose(pipe);
    }
    return said;
}

// Describes one scenario: the exit status expected, whole metric lines that must appear, line
// starts that must not, and steps that shape the host before the run.
struct MetricsCase {
    const char *name;
    clientd::Scenario scenario;
    int status;
    std::vector<std::string> samples;  // whole lines the metrics hold
    std::vector<std::string> absent = {};  // the start of lines that the metrics must not hold
    // before_run runs after the scenario is built and before change_anchor.
    std::function<void()> before_run = {};
    std::function<void()> change_anchor = {};  // then kept by inode and brought back after the run
};

void PrintTo(const MetricsCase &c, std::ostream *out) { *out << c.name; }


// Samples are compared as text, so their labels must stand in the order the status command writes
// them.
const std::vector<MetricsCase> kMetricsCases = {
    {.name = "CrashedDaemon",
     .scenario = {.resources = {clientd::kLaunchWait, clientd::kStatsFileMap, clientd::kRequesterQueue},
                  .clients = {Client::gone, Client::gone_without_queue, Client::live}},
     .status = 1,
     .samples = {"zizirive_inspection_success 1", "zizirive_exit_status 1",
                 "zizirive_resource_present{resource=\"LaunchWait semaphore\",kind=\"semaphore\"} 1",
                 "zizirive_resource_present{resource=\"RequesterWait semaphore\",kind=\"semaphore\"} 0",
                 "zizirive_run_would_remove{resource=\"process table\",kind=\"segment\",mode=\"default\"} 0",
                 "zizirive_run_would_remove{resource=\"process table\",kind=\"segment\",mode=\"destructive\"} 1",
                 "zizirive_daemon_running 0",
                 "zizirive_clients{state=\"gone\"} 2", "zizirive_clients{state=\"live\"} 1",
                 "zizirive_client_actions{action=\"remove-queue\"} 1", "zizirive_client_actions{action=\"free-slot\"} 1",
                 "zizirive_run_would_clean 1", "zizirive_stranded_queues 0"}},
    {.name = "StrandedQueues",
     .scenario = {.table = false},
     .status = 3,
     .samples = {"zizirive_stranded_queues 2", "zizirive_stranded_queue_messages 5",
                 "zizirive_stranded_queue_bytes 20", "zizirive_run_would_clean 0", "zizirive_exit_status 3"},
     .before_run =
         [] {
             // Two queues holding 2 and 3 messages, which the case expects to sum to 5 messages
             // and 20 bytes.
             sandbox::make_queue(clientd::client_queue_key(kFreePid), 2);
             sandbox::make_queue(clientd::client_queue_key(kFreePid + 1), 3);
         }},
    {.name = "NothingLeft",
     .scenario = {.table = false},
     .status = 0,
     .samples = {"zizirive_inspection_success 1", "zizirive_exit_status 0", "zizirive_clients{state=\"gone\"} 0"}},
    // An anchor that is there gives no key: nothing of the daemon's can be
    // found, so what exists is unknown, and has no sample rather than a 0.
    {.name = "UnusableAnchorIsAValue",
     .scenario = {.resources = {clientd::kLaunchWait}},
     .status = 2,
     .samples = {"zizirive_inspection_success 0", "zizirive_exit_status 2"},
     .absent = {"zizirive_resource_present{", "zizirive_run_would_remove{", "zizirive_daemon_running ",
                "zizirive_anchor_present "},
     .change_anchor = sandbox::dangle_anchor},
    // No anchor at all: no daemon ever ran here, and nothing can exist under
    // a key; a healthy host, whatever objects of other keys there are.
    {.name = "NoAnchorIsHealthy",
     .scenario = {.resources = {clientd::kLaunchWait}, .clients = {Client::gone}},
     .status = 0,
     .samples = {"zizirive_inspection_success 1", "zizirive_exit_status 0", "zizirive_anchor_present 0",
                 "zizirive_daemon_running 0", "zizirive_run_would_clean 0", "zizirive_stranded_queues 0",
                 "zizirive_resource_present{resource=\"LaunchWait semaphore\",kind=\"semaphore\"} 0",
                 "zizirive_run_would_remove{resource=\"process table\",kind=\"segment\",mode=\"destructive\"} 0",
                 "zizirive_clients{state=\"gone\"} 0"},
     .change_anchor = sandbox::remove_anchor},
    // The sums cover every stranded queue, not the ones listed.
    {.name = "StrandedQueuesPastTheListedOnes",
     .scenario = {.table = false},
     .status = 3,
     .samples = {"zizirive_stranded_queues 4100", "zizirive_stranded_queue_messages 4100",
                 "zizirive_stranded_queue_bytes 16400"},
     .before_run =
         [] {
             // Makes 4100 one-message queues; the sums must count all of them, 4100 messages and
             // 16400 bytes.
             for (std::int32_t pid = kFreePid; pid < kFreePid + 4100; ++pid)
                 sandbox::make_queue(clientd::client_queue_key(pid), 1);
         }},
    // A table that another process has attached: the daemon runs. A run
    // would remove its semaphore, which is its own, not a leftover: with
    // live clients alone the host is healthy (0).
    {.name = "RunningDaemon",
     .scenario = {.resources = {clientd::kLaunchWait}, .clients = {Client::live}},
     .status = 0,
     .samples = {"zizirive_daemon_running 1", "zizirive_run_would_clean 1", "zizirive_exit_status 0",
                 "zizirive_anchor_present 1"},
     .before_run = sandbox::hold_table_attached},
    // Its gone clients' queues are leftovers all the same.
    {.name = "RunningDaemonWithGoneClients",
     .scenario = {.resources = {clientd::kLaunchWait}, .clients = {Client::live, Client::gone}},
     .status = 1,
     .samples = {"zizirive_daemon_running 1", "zizirive_run_would_clean 1", "zizirive_exit_status 1",
                 "zizirive_client_actions{action=\"remove-queue\"} 1",
                 "zizirive_run_would_remove{resource=\"LaunchWait semaphore\",kind=\"semaphore\",mode=\"default\"} 1"},
     .before_run = sandbox::hold_table_attached},
};

class PrometheusMetrics : public sandbox::Test, public ::testing::WithParamInterface<MetricsCase> {};

TEST_P(PrometheusMetrics, PassPromtoolWithTheScenariosValues) {
    const MetricsCase &c = GetParam();
    // Without promtool the case is skipped, not failed.
    if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is missing: run bash scripts/prometheus-tools";
    // The scenario comes first; before_run, then change_anchor, alter it before the single run.
    ASSERT_NO_THROW(sandbox::make_crash_inside(c.scenario));
    if (c.before_run) {
        ASSERT_NO_FATAL_FAILURE(c.before_run());
    }
    if (c.change_anchor) {
        ASSERT_NO_FATAL_FAILURE(c.change_anchor());
    }
    const sandbox::Result run =
        sandbox::run_zizirive({.args = {"--prometheus"}, .program = sandbox::Program::status});
    EXPECT_EQ(run.status, c.status) << run.err;
    {
        // promtool reads the output from a file in the test's /var.
        std::ofstream file("/var/opt/metrics.prom", std::ios::binary);
        file << run.out;
    }
    EXPECT_EQ(promtool_says("/var/opt/metrics.prom"), "exit 0\n") << run.out;
    // Each sample must be a whole line, with a newline on either side.
    for (const std::string &sample : c.samples)
        EXPECT_NE(run.out.find("\n" + sample + "\n"), std::string::npos) << sample << "\nis not in\n" << run.out;
    // An absent entry is a line start, so whatever labels or value would follow it does not
    // matter.
    for (const std::string &start : c.absent)
        EXPECT_EQ(run.out.find("\n" + start), std::string::npos) << start << "\nis in\n" << run.out;
    // The output may hold no blank line.
    EXPECT_EQ(run.out.find("\n\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PrometheusMetrics, ::testing::ValuesIn(kMetricsCases),
                         [](const ::testing::TestParamInfo<MetricsCase> &info) { return info.param.name; });

// --output: the report lands whole in FILE, through a file of its own in
// the same folder that is renamed over it; the exit status is the one of a
// report on standard output.
using StatusOutput = sandbox::Test;

TEST_F(StatusOutput, ReplacesTheFileWholeAndKeepsTheExitStatus) {
    // With one gone client and a LaunchWait semaphore, every format is expected to exit 1.
    ASSERT_NO_THROW(sandbox::make_crash_inside({.resources = {clientd::kLaunchWait}, .clients = {Client::gone}}));
    // The file exists before the first run, so its replacement shows as a new inode.
    ASSERT_EQ(mkdir("/var/opt/textfile", 0755), 0);
    {
        std::ofstream old("/var/opt/textfile/zizirive.prom");
        old << "old\n";
    }
    struct stat before {};
    ASSERT_EQ(stat("/var/opt/textfile/zizirive.prom", &before), 0);
    // Text is the default format: its runs get only --output.
    for (const char *format : {"--json", "--prometheus", "--text"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {"--output", "/var/opt/textfile/zizirive.prom"};
        if (std::string(format) != "--text") args.insert(args.begin(), format);
        const sandbox::Result to_file = sandbox::run_zizirive({.args = args, .program = sandbox::Program::status});
        std::vector<std::string> plain;
        if (std::string(format) != "--text") plain.push_back(format);
        const sandbox::Result to_stdout = sandbox::run_zizirive({.args = plain, .program = sandbox::Program::status});
        EXPECT_EQ(to_file.status, 1);
        EXPECT_EQ(to_file.status, to_stdout.status);
        // A run writing to the file prints nothing and exits as the stdout run of the same format
        // does.
        EXPECT_EQ(to_file.out, "");
        // Each run of the test bed has a mount namespace of its own.
        EXPECT_EQ(without_mount_namespace(read_file("/var/opt/textfile/zizirive.prom")),
                  without_mount_namespace(to_stdout.out));
        struct stat after {};
        ASSERT_EQ(stat("/var/opt/textfile/zizirive.prom", &after), 0);
        // before = after below compares each round with the previous one, so each of the three
        // runs must rename a new file over the old.
        EXPECT_NE(after.st_ino, before.st_ino) << "the file was written in place, not replaced";
        EXPECT_EQ(after.st_mode & 07777, 0644U) << "a scraper of another user must read it";
        before = after;
    }
    std::size_t files = 0;
    // Every name not starting with a dot counts, so a leftover temporary file makes more than one.
    for (const std::string &name : {std::string("/var/opt/textfile")}) {
        std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(name.c_str()), closedir);
        ASSERT_NE(dir, nullptr);
        while (const dirent *entry = readdir(dir.get()))
            if (entry->d_name[0] != '.') ++files;
    }
    EXPECT_EQ(files, 1U) << "a temporary file was left behind";
}

TEST_F(StatusOutput, AFolderItCannotWriteIsAnError) {
    // No table, and /var/opt/none is never made.
    ASSERT_NO_THROW(sandbox::make_crash_inside({.table = false}));
    const sandbox::Result run = sandbox::run_zizirive(
        {.args = {"--prometheus", "--output", "/var/opt/none/zizirive.prom"}, .program = sandbox::Program::status});
    // Status 2 and no output, and the error names the file it could not make beside the target.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("zizirive-status: cannot make a file beside /var/opt/none/zizirive.prom: No such file"),
              std::string::npos)
        << run.err;
}

// FILE is replaced only when it is a regular file (or absent): a device, a
// FIFO, a folder or a symbolic link stays as it was, and the command says
// why. The device is made in the test's private /var, never under /dev.
struct OddFile {
    const char *name;
    // make returns 0 on success, like the calls it wraps, and leaves errno set for the message at
    // the assertion.
    std::function<int(const char *path)> make;
    const char *said;
    // This is the file type lstat must still show after the run.
    mode_t type;
};

void PrintTo(const OddFile &c, std::ostream *out) { *out << c.name; }

class StatusOutputRefused : public sandbox::Test, public ::testing::WithParamInterface<OddFile> {};

TEST_P(StatusOutputRefused, LeavesWhatIsNotARegularFile) {
    const OddFile &c = GetParam();
    ASSERT_NO_THROW(sandbox::make_crash_inside({.resources = {clientd::kLaunchWait}}));
    // target sits beside the path, so the symbolic link's relative "target" resolves to it.
    ASSERT_EQ(mkdir("/var/opt/odd", 0755), 0);
    {
        std::ofstream old("/var/opt/odd/target");
        old << "old\n";
    }
    const std::string path = "/var/opt/odd/zizirive.prom";
    ASSERT_EQ(c.make(path.c_str()), 0) << std::strerror(errno);
    const sandbox::Result run =
        sandbox::run_zizirive({.args = {"--prometheus", "--output", path}, .program = sandbox::Program::status});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // The whole error line is compared, with said naming the kind of file.
    EXPECT_EQ(run.err, "zizirive-status: " + path + " is " + c.said + ", not a regular file: it is not replaced\n");
    struct stat after {};
    // lstat sees a link as itself, not as its target.
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, c.type);
    EXPECT_EQ(read_file("/var/opt/odd/target"), "old\n") << "a link's target was written";
    std::size_t files = 0;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/var/opt/odd"), closedir);
    ASSERT_NE(dir, nullptr);
    while (const dirent *entry = readdir(dir.get()))
        if (entry->d_name[0] != '.') ++files;
    // Only target and the refused path may be there; a third name is a leftover temporary file.
    EXPECT_EQ(files, 2U) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Files, StatusOutputRefused,
    ::testing::Values(
        OddFile{"NullDevice", [](const char *path) { return mknod(path, S_IFCHR | 0666, makedev(1, 3)); },
                "a character device", S_IFCHR},
        OddFile{"Fifo", [](const char *path) { return mkfifo(path, 0644); }, "a FIFO", S_IFIFO},
        OddFile{"SymbolicLink", [](const char *path) { return symlink("target", path); }, "a symbolic link",
                S_IFLNK},
        OddFile{"Folder", [](const char *path) { return mkdir(path, 0755); }, "a folder", S_IFDIR}),
    [](const auto &info) { return std::string(info.param.name); });

// --target with --output: the file is the caller's, written in the
// caller's file system (a relative FILE from its working directory), never
// in the target's root; and when the inspection fails, the file is
// replaced by one that says so, so that the last good metrics of a
// vanished container do not stay.
class StatusTargetOutput : public sandbox::Test {
  protected:
    // Each test starts with a file that claims success, so a failed run that left it alone would
    // be caught.
    void SetUp() override {
        sandbox::Test::SetUp();
        ASSERT_EQ(mkdir("/var/opt/here", 0755), 0);
        std::ofstream old(kFile);
        old << "zizirive_inspection_success 1\n";
    }
    static constexpr char kFile[] = "/var/opt/here/zizirive.prom";
};

TEST_F(StatusTargetOutput, LandsOnTheCallersSide) {
    sandbox::RunningDaemon daemon;
    // The daemon runs in its own pid and IPC namespaces, with its root at /var/opt/container.
    ASSERT_NO_THROW(daemon = sandbox::start_daemon_in_own_pid_namespace(
                        {.resources = {clientd::kLaunchWait}, .clients = {Client::gone}},
                        {.own_ipc_namespace = true, .root = "/var/opt/container"}));
    // The relative FILE resolves against the caller's working directory, /var/opt/here, which
    // gives kFile.
    const sandbox::Result run = sandbox::run_zizirive(
        {.args = {"--prometheus", "--target", std::to_string(daemon.pid), "--output", "zizirive.prom"},
         .program = sandbox::Program::status,
         .working_directory = "/var/opt/here"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string metrics = read_file(kFile);
    // The anchor below the target's root makes the keys.
    for (const char *sample : {"\nzizirive_inspection_success 1\n",
                               "\nzizirive_resource_present{resource=\"LaunchWait semaphore\",kind=\"semaphore\"} 1\n",
                               "\nzizirive_client_actions{action=\"remove-queue\"} 1\n"})
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << " is not in\n" << metrics;
    // Nothing may appear under the target's root.
    EXPECT_NE(access("/var/opt/container/zizirive.prom", F_OK), 0) << "written in the target's root";
}

struct FailedTarget {
    const char *name;
    const char *fault;  // the fault met during the inspection of a running target; nullptr: there is no target
    std::string err;
};

void PrintTo(const FailedTarget &c, std::ostream *out) { *out << c.name; }

class StatusTargetFails : public StatusTargetOutput, public ::testing::WithParamInterface<FailedTarget> {};

TEST_P(StatusTargetFails, ReplacesTheFileWithTheFailure) {
    const FailedTarget &c = GetParam();
    // The Gone case uses this pid with no process started for it.
    std::string target = "999999";
    if (c.fault != nullptr) {
        sandbox::RunningDaemon daemon;
        // A fault case gets a daemon with one live client, and its pid becomes the target.
        ASSERT_NO_THROW(daemon = sandbox::start_daemon_in_own_pid_namespace({.clients = {Client::live}},
                                                                             {.own_ipc_namespace = true}));
        target = std::to_string(daemon.pid);
    }
    // The fault is passed as an environment variable to both runs.
    const std::vector<std::string> env =
        c.fault != nullptr ? std::vector<std::string>{c.fault} : std::vector<std::string>{};
    const sandbox::Result to_file = sandbox::run_zizirive(
        {.args = {"--prometheus", "--target", target, "--output", kFile}, .program = sandbox::Program::status,
         .env = env});
    EXPECT_EQ(to_file.status, 2);
    EXPECT_EQ(to_file.out, "");
    // The error only has to contain the case's text.
    EXPECT_NE(to_file.err.find(c.err), std::string::npos) << to_file.err;
    const std::string metrics = read_file(kFile);
    // The success file from SetUp must now report failure, with exit status 2.
    EXPECT_NE(metrics.find("\nzizirive_inspection_success 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nzizirive_exit_status 2\n"), std::string::npos) << metrics;
    {
        std::ofstream file("/var/opt/metrics.prom", std::ios::binary);
        file << metrics;
    }
    // Without promtool only the lint is skipped; the other checks still run.
    if (access(kPromtool, X_OK) == 0) {
        EXPECT_EQ(promtool_says("/var/opt/metrics.prom"), "exit 0\n") << metrics;
    }
    // The same target, reported as JSON on stdout, must be marked incomplete and name the target.
    const sandbox::Result to_stdout = sandbox::run_zizirive(
        {.args = {"--json", "--target", target}, .program = sandbox::Program::status, .env = env});
    EXPECT_EQ(to_stdout.status, 2);
    EXPECT_NE(to_stdout.out.find("\"complete\": false"), std::string::npos) << to_stdout.out;
    EXPECT_NE(to_stdout.out.find("\"target\": " + target), std::string::npos) << to_stdout.out;
}

// Gone has no process; the other two make a running target's inspection be killed or hang through
// their fault variable.
INSTANTIATE_TEST_SUITE_P(
    Targets, StatusTargetFails,
    ::testing::Values(FailedTarget{"Gone", nullptr, "zizirive-status: cannot open /proc/999999/ns/ipc: No such file"},
                      FailedTarget{"DiesDuringTheInspection", "ZIZIRIVE_FAULT_KILLED=1", "ended by signal 9"},
                      FailedTarget{"NeverAnswers", "ZIZIRIVE_FAULT_HANG=1", "gave no answer within 10 s"}),
    [](const auto &info) { return std::string(info.param.name); });

// node_exporter's textfile collector, on loopback in a network namespace
// of the test's own: it serves what --output wrote.
void bring_loopback_up() {
    // This datagram socket only serves as a handle for the interface ioctls.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(fd, -1);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    // lo's flags are read first, so setting IFF_UP keeps the rest of them.
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0);
    close(fd);
}

// The body of GET path from 127.0.0.1:port; "" when nothing answers.
std::string http_get(int port, const char *path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return "";
    }
    // Under HTTP/1.0 the server closes after answering, so reading to end of file gets the whole
    // response.
    const std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "";
    }
    std::string response;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    // The body follows the first blank line; a response without one gives "".
    const std::size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

using NodeExporter = sandbox::Test;

TEST_F(NodeExporter, ServesTheScenariosMetricsFromTheTextfileCollector) {
    if (access(kNodeExporter, X_OK) != 0) GTEST_SKIP() << kNodeExporter << " is missing: run bash scripts/prometheus-tools";
    // Two gone clients and one extra queue of 4 messages make the samples below: remove-queue 2,
    // one stranded queue with 4 messages.
    ASSERT_NO_THROW(sandbox::make_crash_inside({.resources = {clientd::kLaunchWait}, .clients = {Client::gone, Client::gone}}));
    sandbox::make_queue(clientd::client_queue_key(kFreePid), 4);
    ASSERT_EQ(mkdir("/var/opt/textfile", 0755), 0);
    const sandbox::Result run = sandbox::run_zizirive(
        {.args = {"--prometheus", "--output", "/var/opt/textfile/zizirive.prom"}, .program = sandbox::Program::status});
    ASSERT_EQ(run.status, 1) << run.err;

    // The network namespace belongs to the test process and the exporter child inherits it, so
    // port 9100 on loopback is its own.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own";
    ASSERT_NO_FATAL_FAILURE(bring_loopback_up());
    constexpr int kPort = 9100;
    const pid_t exporter = fork();
    ASSERT_NE(exporter, -1);
    if (exporter == 0) {
        // The exporter's own output is thrown away.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // Only the textfile collector runs, on kPort, reading the folder --output wrote into.
        execl(kNodeExporter, kNodeExporter, "--web.listen-address=127.0.0.1:9100", "--collector.disable-defaults",
              "--collector.textfile", "--collector.textfile.directory=/var/opt/textfile", nullptr);
        // Exits 127 if exec fails.
        _exit(127);
    }
    std::string metrics;
    // Polls up to 100 times, 100 ms apart, about 10 s in all, until the exporter answers.
    for (int attempt = 0; attempt < 100 && metrics.empty(); ++attempt) {
        metrics = http_get(kPort, "/metrics");
        if (metrics.empty()) usleep(100000);
    }
    // The exporter is stopped and reaped before the assertions, so a failure leaves no process
    // behind.
    kill(exporter, SIGTERM);
    waitpid(exporter, nullptr, 0);
    ASSERT_FALSE(metrics.empty()) << "node_exporter did not answer";
    // The semaphore's sample lists kind before resource, the order in which node_exporter serves
    // the labels.
    for (const char *sample :
         {"zizirive_inspection_success 1", "zizirive_run_would_clean 1", "zizirive_stranded_queues 1",
          "zizirive_stranded_queue_messages 4", "zizirive_client_actions{action=\"remove-queue\"} 2",
          "zizirive_resource_present{kind=\"semaphore\",resource=\"LaunchWait semaphore\"} 1",
          "node_textfile_scrape_error 0"})
        EXPECT_NE(metrics.find(std::string("\n") + sample + "\n"), std::string::npos) << sample << "\nis not in\n"
                                                                                      << metrics;
    // The collector also serves the file's mtime, labelled with its path.
    EXPECT_NE(metrics.find("node_textfile_mtime_seconds{file=\"/var/opt/textfile/zizirive.prom\"}"), std::string::npos);
}

}  // namespace

#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {
namespace {

// Copies of the binaries inside the private /var, so that an unprivileged
// run can reach them wherever the build tree lies.
constexpr char kToolCopy[] = "/var/opt/zizirive";
constexpr char kStatusCopy[] = "/var/opt/zizirive-status";
constexpr char kFaultCopy[] = "/var/opt/libzizirive_fault.so";
constexpr char kOutPath[] = "/var/opt/stdout";
constexpr char kErrPath[] = "/var/opt/stderr";
constexpr char kAnchorKeep[] = "/var/xarncli/shared.keep";
constexpr char kEmptyFile[] = "/var/opt/empty";

std::string why(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

std::string read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_executable(const char *path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    out.close();
    ASSERT_TRUE(out) << "cannot write " << path;
    ASSERT_EQ(chmod(path, 0755), 0) << why(path);
}

// The pid namespace's init: reaps whatever is reparented to it and dies
// with the test, taking every process of the namespace with it. It starts
// childless, so it sleeps until a SIGCHLD: held blocked between its reaps
// and taken by sigsuspend, none is lost (an ignored SIGCHLD would never
// wake it, and orphans would stay zombies that still count as alive).
void on_child(int) {}
[[noreturn]] void init_main() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction action {};
    action.sa_handler = on_child;
    sigaction(SIGCHLD, &action, nullptr);
    sigset_t child, others;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &others);
    sigdelset(&others, SIGCHLD);
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        sigsuspend(&others);
    }
}

// New children go to the process's own pid namespace again: unshare only
// nests from there, and threads (a sanitizer's, say) can be made again.
void return_to_own_pid_namespace() {
    const int own_pid_ns = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(own_pid_ns, -1) << why("open /proc/self/ns/pid");
    EXPECT_EQ(setns(own_pid_ns, CLONE_NEWPID), 0) << why("setns pid");
    close(own_pid_ns);
}

// The descriptor the tool gets as standard output; file is the collector.
int stdout_for(Output output, int file) {
    switch (output) {
    case Output::file:
    case Output::closed: return file;
    case Output::full: return open("/dev/full", O_WRONLY | O_CLOEXEC);
    case Output::broken_pipe: {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == -1) return -1;
        close(ends[0]);
        return ends[1];
    }
    }
    return -1;
}

// The command line that runs a program as caller, before the program's path.
std::vector<const char *> caller_prefix(Caller caller) {
    switch (caller) {
    case Caller::root: return {};
    case Caller::root_without_caps:
        return {"/usr/bin/setpriv", "--bounding-set=-ipc_owner,-sys_admin", "--inh-caps=-ipc_owner,-sys_admin", "--"};
    case Caller::nobody: return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    case Caller::userns_root: return {"/usr/bin/unshare", "--user", "--map-root-user", "--"};
    case Caller::userns_unmapped: return {"/usr/bin/unshare", "--user", "--"};
    }
    return {};
}

// Child side: descriptors 0, 1 and 2 from fds, then the tool.
[[noreturn]] void exec_tool(const RunOptions &options, const int (&fds)[3], char **argv, char **envp) {
    // Opened through the test's /proc, before the tool's own covers it.
    const int user_namespace =
        options.user_namespace.empty() ? -1 : open(options.user_namespace.c_str(), O_RDONLY | O_CLOEXEC);
    if (!options.user_namespace.empty() && user_namespace == -1) _exit(120);
    if (!options.pid_namespace.empty()) {
        // The tool is the first child in that namespace; this process waits
        // for it and ends as it ends.
        if (options.pid_namespace == "new") {
            if (unshare(CLONE_NEWPID) != 0) _exit(122);
        } else {
            const int ns = open(options.pid_namespace.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns == -1 || setns(ns, CLONE_NEWPID) != 0) _exit(122);
            close(ns);
        }
        const pid_t tool = fork();
        if (tool == -1) _exit(122);
        if (tool != 0) {
            int status = 0;
            if (waitpid(tool, &status, 0) != tool) _exit(122);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    }
    // The tool sees the /proc of its own pid namespace, as it would on a
    // machine (a sanitizer's runtime reads /proc/<pid>); the test's own
    // /proc stays as it is.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(124);
    for (const std::string &path : options.masked_by_file)
        if (mount(kEmptyFile, path.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(123);
    if (!options.masked_by_folder.empty()) {
        // A folder can cover only a folder: /proc/sysvipc is covered by one
        // in which the named lists are folders, the others the real lists.
        if (mkdir("/var/opt/sysvipc", 0755) != 0 && errno != EEXIST) _exit(123);
        for (const char *list : {"msg", "sem", "shm"}) {
            const std::string at = std::string("/var/opt/sysvipc/") + list;
            const std::string real = std::string("/proc/sysvipc/") + list;
            const bool folder = std::find(options.masked_by_folder.begin(), options.masked_by_folder.end(), real) !=
                                options.masked_by_folder.end();
            if (folder ? mkdir(at.c_str(), 0755) != 0 && errno != EEXIST
                       : (!std::ofstream(at) || mount(real.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0))
                _exit(123);
        }
        if (mount("/var/opt/sysvipc", "/proc/sysvipc", nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(123);
    }
    for (std::size_t n = 0; n < options.replaced.size(); ++n) {
        const std::string text_file = "/var/opt/replaced." + std::to_string(n);
        std::ofstream(text_file, std::ios::binary) << options.replaced[n].second;
        if (mount(text_file.c_str(), options.replaced[n].first.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(123);
    }
    if (!options.unopenable.empty()) {
        const pid_t ended = fork();
        if (ended == 0) {
            pause();
            _exit(0);
        }
        const std::string memory = "/proc/" + std::to_string(ended) + "/mem";
        for (const std::string &path : options.unopenable)
            if (mount(memory.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(123);
        kill(ended, SIGKILL);
        waitpid(ended, nullptr, 0);
    }
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(121);
    // An ignored SIGPIPE would be inherited through exec and hide the
    // tool's own handling of a broken pipe.
    signal(SIGPIPE, SIG_DFL);
    dup2(fds[0], 0);
    dup2(fds[2], 2);
    if (options.output == Output::closed)
        close(1);
    else
        dup2(fds[1], 1);
    // argv[0] is the command's name; the caller's tool goes before it.
    const char *path = options.program == Program::status ? kStatusCopy : kToolCopy;
    std::vector<const char *> args = caller_prefix(options.caller);
    if (!options.setpriv.empty()) {
        args = {"/usr/bin/setpriv"};
        for (const std::string &arg : options.setpriv) args.push_back(arg.c_str());
        args.push_back("--");
    }
    // Root of that namespace first, as nsenter makes it: no other id may
    // be taken from ids it does not map.
    if (user_namespace != -1 && (setns(user_namespace, CLONE_NEWUSER) != 0 || setgroups(0, nullptr) != 0 ||
                                 setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0))
        _exit(120);
    if (args.empty()) {
        execve(path, argv, envp);
        _exit(127);
    }
    // The faults are the command's alone: setpriv and unshare start
    // without the preloaded library (another build's, on a 32-bit test
    // run, would not even load into them), and env hands it to the command.
    std::vector<char *> caller_env;
    for (char **var = envp; *var != nullptr; ++var) {
        if (std::strncmp(*var, "LD_PRELOAD=", std::strlen("LD_PRELOAD=")) == 0)
            args.insert(args.end(), {"/usr/bin/env", *var});
        else
            caller_env.push_back(*var);
    }
    caller_env.push_back(nullptr);
    args.push_back(path);
    for (char **arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
    args.push_back(nullptr);
    execve(args[0], const_cast<char **>(args.data()), caller_env.data());
    _exit(127);
}

// The parent's pid goes up one pipe; a byte down the other lets it start
// the tool. Both pipes are made per run by run_zizirive.
int g_parent_pid_pipe[2] = {-1, -1};
int g_parent_go_pipe[2] = {-1, -1};

[[noreturn]] void run_as_parent(const RunOptions &options, const int (&fds)[3], char **argv, char **envp) {
    const pid_t own = getpid();
    char go = 0;
    if (write(g_parent_pid_pipe[1], &own, sizeof own) != sizeof own || read(g_parent_go_pipe[0], &go, 1) != 1)
        _exit(125);
    const pid_t tool = fork();
    if (tool == 0) exec_tool(options, fds, argv, envp);
    int status = 0;
    if (tool == -1 || waitpid(tool, &status, 0) != tool) _exit(125);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

std::int32_t read_parent_pid() {
    pid_t parent = -1;
    close(g_parent_pid_pipe[1]);
    if (read(g_parent_pid_pipe[0], &parent, sizeof parent) != sizeof parent) ADD_FAILURE() << "no parent pid";
    close(g_parent_pid_pipe[0]);
    return parent;
}

void release_parent() {
    close(g_parent_go_pipe[0]);
    const char go = 1;
    if (write(g_parent_go_pipe[1], &go, 1) != 1) ADD_FAILURE() << why("starting the parent");
    close(g_parent_go_pipe[1]);
}

// Waits for pid to end, seconds at most; false when it has not.
bool wait_with_deadline(pid_t pid, int &status, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended == -1 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(2000);
    }
}

}  // namespace

const char *program_path(Program program) { return program == Program::status ? kStatusCopy : kToolCopy; }

const char *caller_name(Caller caller) {
    switch (caller) {
    case Caller::root: return "Root";
    case Caller::root_without_caps: return "RootWithoutCaps";
    case Caller::nobody: return "Nobody";
    case Caller::userns_root: return "UserNamespaceRoot";
    case Caller::userns_unmapped: return "UserNamespaceUnmapped";
    }
    return "";
}

std::string why_no_caller(Caller caller) {
    if (caller != Caller::userns_root && caller != Caller::userns_unmapped) return "";
    const pid_t child = fork();
    if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
    int status = 0;
    if (child == -1 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return why("trying a user namespace");
    if (WEXITSTATUS(status) == 0) return "";
    return std::string("the kernel makes no user namespace here (") + std::strerror(WEXITSTATUS(status)) +
           "), as in a chroot";
}

namespace {
bool g_left = false;
}  // namespace

bool has_left_its_namespaces() { return g_left; }

void Test::SetUp() {
    ASSERT_NO_FATAL_FAILURE(return_to_own_pid_namespace());
    g_left = true;

    ASSERT_EQ(unshare(CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWPID), 0)
        << "cannot make private namespaces (the tests must run as root): " << why("unshare");
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << why("making mounts private");
    // Read before /var is covered: the build tree may lie below it.
    const std::string tool = read_file(ZIZIRIVE_BIN);
    const std::string fault_library = read_file(FAULT_LIB);
    const std::string status = read_file(STATUS_BIN);
    ASSERT_FALSE(tool.empty() || fault_library.empty() || status.empty()) << "cannot read the built binaries";
    ASSERT_EQ(mount("tmpfs", "/var", "tmpfs", 0, "mode=0755"), 0) << why("mounting a tmpfs on /var");
    ASSERT_EQ(mkdir("/var/opt", 0755), 0) << why("mkdir /var/opt");
    ASSERT_NO_THROW(clientd::make_anchor());
    ASSERT_NO_FATAL_FAILURE(write_executable(kToolCopy, tool));
    ASSERT_NO_FATAL_FAILURE(write_executable(kFaultCopy, fault_library));
    ASSERT_NO_FATAL_FAILURE(write_executable(kStatusCopy, status));
    ASSERT_NO_FATAL_FAILURE(write_executable(kEmptyFile, ""));
    ASSERT_TRUE(clientd::list_objects().empty()) << "the new IPC namespace is not empty";

    init_ = fork();
    ASSERT_NE(init_, -1) << why("fork");
    if (init_ == 0) init_main();
}

void Test::TearDown() {
    // Killing init kills every process of the namespace; init itself ends
    // only once those that are our children (the live clients) are reaped.
    if (init_ > 0) kill(init_, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    return_to_own_pid_namespace();
}

Result run_zizirive(const RunOptions &options) {
    std::vector<std::string> env = options.env;
    if (!env.empty()) env.push_back(std::string("LD_PRELOAD=") + kFaultCopy);
    // A sanitizer build reads its settings there; the tool itself reads none.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name); value != nullptr) env.push_back(std::string(name) + "=" + value);
    std::vector<char *> argv{const_cast<char *>(options.program == Program::status ? "zizirive-status" : "zizirive")};
    for (const std::string &arg : options.args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &var : env) envp.push_back(const_cast<char *>(var.c_str()));
    envp.push_back(nullptr);

    const int out = open(kOutPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(kErrPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int stdout_fd = stdout_for(options.output, out);
    Result result;
    if (out == -1 || err == -1 || in == -1 || stdout_fd == -1) {
        ADD_FAILURE() << why("opening the output files");
        return result;
    }
    if (options.before_start &&
        (pipe2(g_parent_pid_pipe, O_CLOEXEC) == -1 || pipe2(g_parent_go_pipe, O_CLOEXEC) == -1)) {
        ADD_FAILURE() << why("pipe");
        return result;
    }
    const int tool_fds[] = {in, stdout_fd, err};
    const pid_t pid = fork();
    if (pid == 0) {
        if (!options.before_start) exec_tool(options, tool_fds, argv.data(), envp.data());
        run_as_parent(options, tool_fds, argv.data(), envp.data());
    }
    if (stdout_fd != out) close(stdout_fd);
    close(out);
    close(err);
    close(in);
    if (pid == -1) {
        ADD_FAILURE() << why("fork");
        return result;
    }
    if (options.before_start) {
        const std::int32_t parent = read_parent_pid();
        if (parent > 0) options.before_start(parent);
        release_parent();
    }
    int status = 0;
    if (!wait_with_deadline(pid, status, kRunDeadlineSeconds)) {
        ADD_FAILURE() << "the command did not end within " << kRunDeadlineSeconds << " s: killed";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(kOutPath);
    result.err = read_file(kErrPath);
    return result;
}

namespace {

bool write_all(int fd, const void *data, std::size_t bytes) {
    return write(fd, data, bytes) == static_cast<ssize_t>(bytes);
}

// Reads bytes whole, or fails when they have not come within the deadline
// (a daemon or a scenario maker that hangs).
constexpr int kStartDeadlineSeconds = 30;
bool read_all(int fd, void *data, std::size_t bytes) {
    auto *at = static_cast<char *>(data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartDeadlineSeconds);
    while (bytes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        const int polled = left.count() <= 0 ? 0 : poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            ADD_FAILURE() << "no answer within " << kStartDeadlineSeconds << " s";
            return false;
        }
        const ssize_t got = read(fd, at, bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        bytes -= static_cast<std::size_t>(got);
    }
    return true;
}

// Each list as its length, then its pids.
bool send(int fd, const clientd::Crash &crash) {
    for (const std::vector<std::int32_t> *list : {&crash.live, &crash.gone, &crash.queues, &crash.slots}) {
        const std::size_t count = list->size();
        if (!write_all(fd, &count, sizeof count) || !write_all(fd, list->data(), count * sizeof(std::int32_t)))
            return false;
    }
    return true;
}

bool receive(int fd, clientd::Crash &crash) {
    for (std::vector<std::int32_t> *list : {&crash.live, &crash.gone, &crash.queues, &crash.slots}) {
        std::size_t count = 0;
        if (!read_all(fd, &count, sizeof count) || count > clientd::kTableSlots) return false;
        list->resize(count);
        if (!read_all(fd, list->data(), count * sizeof(std::int32_t))) return false;
    }
    return true;
}

}  // namespace

clientd::Crash make_crash_inside(clientd::Scenario scenario) {
    scenario.detach_live = true;
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) == -1) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t maker = fork();
    if (maker == 0) {
        close(channel[0]);
        // Dumpable again after the change of uid, or /proc/self/ns is
        // closed to the maker itself.
        if (scenario.creator != 0 &&
            (setresgid(scenario.creator, scenario.creator, 0) != 0 ||
             setresuid(scenario.creator, scenario.creator, 0) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0))
            _exit(3);
        try {
            _exit(send(channel[1], clientd::make_crash(scenario)) ? 0 : 1);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "the scenario maker: %s\n", error.what());
            _exit(2);
        }
    }
    close(channel[1]);
    clientd::Crash crash;
    const bool received = maker != -1 && receive(channel[0], crash);
    close(channel[0]);
    int status = 0;
    if (maker != -1 && !wait_with_deadline(maker, status, kStartDeadlineSeconds)) {
        kill(maker, SIGKILL);
        waitpid(maker, &status, 0);
    }
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the scenario maker failed");
    return crash;
}

namespace {
// fork, tried again for a second while the kernel says EAGAIN or ENOMEM
// (the memory cgroup this suite may run in is charged for it): under a
// parallel suite (the churn forks thousands of clients) a task limit is
// met for a moment.
pid_t fork_patiently() {
    for (int tries = 0;; ++tries) {
        const pid_t child = fork();
        if (child != -1 || (errno != EAGAIN && errno != ENOMEM) || tries == 100) return child;
        usleep(10000);
    }
}

// A step of the daemon's start that failed, said on the test's standard
// error (a start that fails says where), then the end of the process.
[[noreturn]] void start_failed(const char *what) {
    std::fprintf(stderr, "the daemon's start: %s: %s\n", what, std::strerror(errno));
    _exit(1);
}
}  // namespace

RunningDaemon start_daemon_in_own_pid_namespace(clientd::Scenario scenario, const DaemonPlace &place) {
    // The daemon's answer (its scenario) and the holder's (the daemon's pid
    // as the test sees it) come on pipes of their own: on one, the daemon
    // could answer before the holder, and its answer be read as the pid.
    int channel[2];
    int told[2];
    if (pipe2(channel, O_CLOEXEC) == -1) throw std::system_error(errno, std::generic_category(), "pipe");
    if (pipe2(told, O_CLOEXEC) == -1) {
        const int err = errno;
        close(channel[0]);
        close(channel[1]);
        throw std::system_error(err, std::generic_category(), "pipe");
    }
    // The holder stays, so that its namespace for children can be joined.
    const pid_t holder = fork_patiently();
    if (holder == -1) {
        const int err = errno;
        for (const int fd : {channel[0], channel[1], told[0], told[1]}) close(fd);
        throw std::system_error(err, std::generic_category(), "the daemon in its own pid namespace did not start: fork");
    }
    if (holder == 0) {
        close(channel[0]);
        close(told[0]);
        if (unshare(CLONE_NEWPID | (place.own_ipc_namespace ? CLONE_NEWIPC : 0)) != 0) start_failed("unshare");
        const pid_t daemon = fork_patiently();
        if (daemon == 0) {
            close(told[1]);
            // Pid 1 of its namespace: its pids start high through a /proc
            // of its own.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", 0, nullptr) != 0)
                start_failed("a /proc of its own");
            std::ofstream("/proc/sys/kernel/ns_last_pid") << 20000 << '\n';
            if (!place.root.empty()) {
                const std::string anchor_folder = place.root + "/var/xarncli";
                const std::string proc = place.root + "/proc";
                for (const std::string &folder : {place.root, place.root + "/var", anchor_folder, proc})
                    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) start_failed(folder.c_str());
                const std::string anchor = anchor_folder + "/shared";
                const bool anchored = place.own_anchor
                                          ? close(open(anchor.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) == 0
                                          : link(clientd::kAnchorPath, anchor.c_str()) == 0;
                if (!anchored || mount("proc", proc.c_str(), "proc", 0, nullptr) != 0 ||
                    chroot(place.root.c_str()) != 0 || chdir("/") != 0)
                    start_failed("its root");
            }
            try {
                const clientd::Crash crash = place.table == DaemonPlace::Table::held_after_maker
                                                 ? make_crash_inside(scenario)
                                                 : clientd::make_crash(scenario);
                if (place.table != DaemonPlace::Table::left) clientd::hold_table();
                if (place.then && !place.then()) start_failed("what it does once started");
                if (!send(channel[1], crash)) start_failed("sending its scenario");
            } catch (const std::exception &error) {
                std::fprintf(stderr, "the daemon: %s\n", error.what());
                _exit(4);
            }
            for (;;) pause();
        }
        if (daemon == -1 || !write_all(told[1], &daemon, sizeof daemon)) start_failed("starting the daemon");
        // The channel is the daemon's alone: when it dies before it has
        // answered, the test reads the end of it at once, rather than wait
        // on a holder that would keep it open for ever.
        close(told[1]);
        close(channel[1]);
        int status = 0;
        waitpid(daemon, &status, 0);
        std::fprintf(stderr, "the daemon ended: %s %d\n", WIFEXITED(status) ? "status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        // How it ended, for the test to say: its exit status, or 128 and
        // the signal.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(channel[1]);
    close(told[1]);
    RunningDaemon running;
    pid_t daemon = -1;
    const bool received = read_all(told[0], &daemon, sizeof daemon) && receive(channel[0], running.crash);
    close(channel[0]);
    close(told[0]);
    if (!received) {
        // The holder says how the daemon ended, once it has: a second at most.
        int status = 0;
        pid_t ended = 0;
        for (int tries = 0; tries < 100 && (ended = waitpid(holder, &status, WNOHANG)) == 0; ++tries) usleep(10000);
        if (ended == 0) {
            kill(holder, SIGKILL);
            waitpid(holder, &status, 0);
        }
        const std::string how = ended != holder        ? "its holder did not say how it ended"
                                : WIFSIGNALED(status) ? "its holder was killed by signal " +
                                                            std::to_string(WTERMSIG(status))
                                : WEXITSTATUS(status) > 128
                                    ? "it was killed by signal " + std::to_string(WEXITSTATUS(status) - 128)
                                    : "it or its holder exited with status " + std::to_string(WEXITSTATUS(status));
        throw std::runtime_error("the daemon in its own pid namespace did not start: " + how);
    }
    running.pid = daemon;
    running.holder = holder;
    running.pid_namespace = "/proc/" + std::to_string(holder) + "/ns/pid_for_children";
    return running;
}

void end_daemon_and_its_namespace(const RunningDaemon &daemon) {
    // daemon.pid is the sandbox's number for it, not this process's: the
    // daemon is found as its holder's only child, through a pidfd, so
    // that the process signalled is the one found.
    const std::string children =
        read_file(("/proc/" + std::to_string(daemon.holder) + "/task/" + std::to_string(daemon.holder) + "/children").c_str());
    const pid_t found = static_cast<pid_t>(std::atol(children.c_str()));
    ASSERT_GT(found, 0) << "the daemon's holder has no child";
    const long pidfd = syscall(SYS_pidfd_open, found, 0);
    ASSERT_GE(pidfd, 0) << why("pidfd_open");
    const long sent = syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), SIGKILL, nullptr, 0);
    close(static_cast<int>(pidfd));
    ASSERT_EQ(sent, 0) << why("pidfd_send_signal");
    // The holder reaps it, and ends, once the kernel has ended every
    // process of its namespace.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(daemon.holder, nullptr, WNOHANG) != daemon.holder) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon's namespace did not end";
        usleep(1000);
    }
}

State capture() { return {clientd::list_objects(), clientd::read_table()}; }

void hold_table_attached() {
    const int id = shmget(clientd::resource_key(clientd::kProcessTable), 0, 0);
    ASSERT_NE(id, -1) << why("finding the process table");
    shmid_ds before{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &before), 0) << why("IPC_STAT");
    const pid_t holder = fork();
    ASSERT_NE(holder, -1) << why("fork");
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (shmat(id, nullptr, SHM_RDONLY) == reinterpret_cast<void *>(-1)) _exit(1);
        for (;;) pause();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (shmid_ds now = before; now.shm_nattch == before.shm_nattch; usleep(1000)) {
        ASSERT_EQ(shmctl(id, IPC_STAT, &now), 0) << why("IPC_STAT");
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the holder did not attach the table";
    }
}

bool exists(clientd::Kind kind, key_t key) { return clientd::find_object(kind, key).has_value(); }

bool exists(const clientd::Resource &resource) { return exists(resource.kind, clientd::resource_key(resource)); }

bool queue_exists(std::int32_t pid) { return exists(clientd::Kind::queue, clientd::client_queue_key(pid)); }

namespace {
// Writes a pid sysctl of the test's pid namespace (not the machine's).
void write_pid_sysctl(const char *path, std::int32_t value) {
    const pid_t child = fork();
    ASSERT_NE(child, -1) << why("fork");
    if (child == 0) {
        // Through a /proc of the namespace itself, so that only its own
        // pid_max can be written.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", 0, nullptr) != 0)
            _exit(1);
        std::ofstream out(path);
        out << value << '\n';
        out.close();
        _exit(out ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot write " << path;
}
}  // namespace

void set_pid_max(std::int32_t value) { write_pid_sysctl("/proc/sys/kernel/pid_max", value); }

void set_next_pid(std::int32_t pid) { write_pid_sysctl("/proc/sys/kernel/ns_last_pid", pid - 1); }

void set_slot(std::size_t index, std::int32_t value) {
    std::optional<std::vector<std::int32_t>> slots = clientd::read_table();
    ASSERT_TRUE(slots.has_value());
    slots->resize(std::max(slots->size(), index + 1), 0);
    (*slots)[index] = value;
    ASSERT_NO_THROW(clientd::write_slots(*slots));
}

void make_queue(key_t key, int messages) {
    const int id = msgget(key, IPC_CREAT | 0666);
    ASSERT_NE(id, -1) << why("msgget");
    const struct {
        long type;
        char text[4];
    } message{1, "hi"};
    for (int n = 0; n < messages; ++n) ASSERT_EQ(msgsnd(id, &message, sizeof message.text, 0), 0) << why("msgsnd");
}

void keep_anchor_inode() { ASSERT_EQ(link(clientd::kAnchorPath, kAnchorKeep), 0) << why("link"); }

void remove_anchor() {
    ASSERT_NO_FATAL_FAILURE(keep_anchor_inode());
    ASSERT_EQ(unlink(clientd::kAnchorPath), 0) << why("unlink");
}

void dangle_anchor() {
    ASSERT_NO_FATAL_FAILURE(remove_anchor());
    ASSERT_EQ(symlink("shared.gone", clientd::kAnchorPath), 0) << why("symlink");
}

void make_anchor_with_inode_bits(unsigned low_bits) {
    // tmpfs numbers its inodes one after another: within 1024 new files one
    // has the bits.
    std::vector<std::string> made;
    std::string found;
    for (int n = 0; n < 4096 && found.empty(); ++n) {
        const std::string path = std::string(clientd::kAnchorPath) + ".probe" + std::to_string(n);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_NE(fd, -1) << why("creating an anchor");
        struct stat made_file {};
        ASSERT_EQ(fstat(fd, &made_file), 0);
        close(fd);
        if ((made_file.st_ino & 0x3FFU) == low_bits)
            found = path;
        else
            made.push_back(path);
    }
    for (const std::string &path : made) unlink(path.c_str());
    ASSERT_FALSE(found.empty()) << "no inode ends in " << low_bits;
    ASSERT_EQ(rename(found.c_str(), clientd::kAnchorPath), 0) << why("rename");
}

void bring_anchor_back() {
    unlink(clientd::kAnchorPath);
    ASSERT_EQ(link(kAnchorKeep, clientd::kAnchorPath), 0) << why("link");
}

namespace {
// IPC_STAT into record, a new owner, group and mode in its permission
// record, then IPC_SET: the same for every kind of object.
template <typename Record, typename Control>
int set_permissions(ipc_perm Record::*perm, Control &&control, uid_t uid, gid_t gid, mode_t mode) {
    Record record{};
    if (control(IPC_STAT, &record) != 0) return -1;
    (record.*perm).uid = uid;
    (record.*perm).gid = gid;
    (record.*perm).mode = static_cast<unsigned short>(mode);
    return control(IPC_SET, &record);
}
}  // namespace

void set_owner(clientd::Kind kind, key_t key, uid_t uid, gid_t gid, mode_t mode) {
    const std::optional<int> id = clientd::find_object(kind, key);
    ASSERT_TRUE(id.has_value()) << "no object under key " << std::hex << key;
    int done = -1;
    switch (kind) {
    case clientd::Kind::semaphore:
        done = set_permissions(&semid_ds::sem_perm, [&](int command, semid_ds *record) {
            return semctl(*id, 0, command, record);
        }, uid, gid, mode);
        break;
    case clientd::Kind::shmem:
        done = set_permissions(&shmid_ds::shm_perm, [&](int command, shmid_ds *record) {
            return shmctl(*id, command, record);
        }, uid, gid, mode);
        break;
    case clientd::Kind::queue:
        done = set_permissions(&msqid_ds::msg_perm, [&](int command, msqid_ds *record) {
            return msgctl(*id, command, record);
        }, uid, gid, mode);
        break;
    }
    ASSERT_EQ(done, 0) << why("IPC_SET");
}

void make_queue_as(uid_t creator, key_t key, mode_t mode, int messages) {
    const pid_t child = fork();
    ASSERT_NE(child, -1) << why("fork");
    if (child == 0) {
        if (setresuid(creator, creator, 0) != 0) _exit(1);
        // The creator may lack write permission through mode: root puts
        // the messages in below.
        _exit(msgget(key, IPC_CREAT | IPC_EXCL | static_cast<int>(mode)) == -1 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "creating a queue as uid " << creator;
    // Opens the queue just made (root may write to it) and fills it.
    ASSERT_NO_FATAL_FAILURE(make_queue(key, messages));
}

void remove_all_objects() {
    // Only ever in the test's own namespace, whose objects it made all.
    clientd::require_private_ipc_namespace();
    for (const clientd::Object &object : clientd::list_objects()) {
        switch (object.kind) {
        case clientd::Kind::semaphore: semctl(object.id, 0, IPC_RMID); break;
        case clientd::Kind::shmem: shmctl(object.id, IPC_RMID, nullptr); break;
        case clientd::Kind::queue: msgctl(object.id, IPC_RMID, nullptr); break;
        }
    }
}

void expect_nothing_created(const State &before, const State &after) {
    for (const clientd::Object &object : after.objects)
        EXPECT_NE(std::find(before.objects.begin(), before.objects.end(), object), before.objects.end())
            << "an object was created or changed: key " << std::hex << object.key << std::dec << ", id "
            << object.id;
}

}  // namespace sandbox

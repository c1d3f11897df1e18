// zizirive-status --target against a hostile container: its root (the
// daemon's, chrooted, in a mount namespace of its own) holds a name service
// module that its /etc/nsswitch.conf names, a /proc whose IPC lists are a
// FIFO, a link to a file of the caller's and a huge file, an /etc/passwd
// that is a FIFO, or an anchor that links out of its root. The report is
// the kernel's, taken without loading, following or blocking on any of it.
#include <fcntl.h>
#include <sched.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "expected.h"
#include "sandbox.h"

namespace {

using clientd::Client;
using expected::text;

constexpr char kRoot[] = "/var/opt/container";
constexpr char kEvidence[] = "hostile name service module loaded";
// Files of the caller's, outside the container's root, that its links name.
constexpr char kCallersFile[] = "/var/opt/callers-secret";
constexpr char kCallersAnchor[] = "/var/opt/callers-anchor";

std::string read_whole(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool write_whole(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    out.close();
    return static_cast<bool>(out);
}

bool make_folders(const std::vector<std::string> &folders) {
    for (const std::string &folder : folders)
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return true;
}

// In the container's root: an nsswitch.conf that names a module, and the
// module wherever the dynamic loader of any of the test's architectures
// looks for it.
std::function<bool()> name_service_module() {
    const std::string module = read_whole(HOSTILE_NSS_LIB);
    return [module] {
        if (module.empty() || !make_folders({"/etc", "/lib", "/usr", "/usr/lib", "/lib64"})) return false;
        if (!write_whole("/etc/nsswitch.conf", "passwd: evil\ngroup: evil\nshadow: evil\n")) return false;
        for (const char *folder : {"/lib", "/usr/lib", "/lib64", "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                                   "/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu"})
            if (!make_folders({folder}) || !write_whole(std::string(folder) + "/libnss_evil.so.2", module))
                return false;
        return true;
    };
}

// A /proc of the container's making in place of the kernel's, and an
// /etc/passwd that is a FIFO.
bool hostile_files() {
    if (mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0 || !make_folders({"/proc/sysvipc", "/etc"})) return false;
    if (mkfifo("/proc/sysvipc/msg", 0644) != 0 || symlink(kCallersFile, "/proc/sysvipc/sem") != 0) return false;
    const int huge = open("/proc/sysvipc/shm", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (huge == -1 || ftruncate(huge, 1LL << 30) != 0 || close(huge) != 0) return false;
    return mkfifo("/etc/passwd", 0644) == 0;
}

// The anchor made a link that climbs out of the container's root, to a
// file of the caller's.
bool anchor_out_of_the_root() {
    return unlink(clientd::kAnchorPath) == 0 &&
           symlink((std::string("../../../../../..") + kCallersAnchor).c_str(), clientd::kAnchorPath) == 0;
}

struct HostileCase {
    const char *name;
    std::function<std::function<bool()>()> does;  // made in the test, run by the container's root
    int status;  // the daemon runs: its stranded queue is what is left (3)
    bool shows_objects;  // the container's objects are reported, with their advice
};

void PrintTo(const HostileCase &c, std::ostream *out) { *out << c.name; }

class HostileContainer : public sandbox::Test, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileContainer, IsReadWithoutLoadingFollowingOrBlocking) {
    const HostileCase &c = GetParam();
    ASSERT_TRUE(write_whole(kCallersFile, "       key      semid perms      nsems   uid   gid  cuid  cgid      otime "
                                          "     ctime\n         1       7777   666          1     0     0     0     0 "
                                          "         0          0\n"));
    ASSERT_TRUE(write_whole(kCallersAnchor, ""));
    // A gone client's queue whose slot was freed: stranded, with an owner
    // whose name a report would look up.
    sandbox::RunningDaemon daemon;
    ASSERT_NO_THROW(daemon = sandbox::start_daemon_in_own_pid_namespace(
                        {.resources = {clientd::kLaunchWait},
                         .clients = {Client::gone},
                         .raw_slots = {{clientd::client_slot(0), 0}}},
                        {.own_ipc_namespace = true, .root = kRoot, .then = c.does()}));
    const std::string target = std::to_string(daemon.pid);
    for (const char *format : {"", "--json", "--prometheus"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {"--target", target};
        if (*format != '\0') args.insert(args.begin(), format);
        const sandbox::Result run = sandbox::run_zizirive({.args = args, .program = sandbox::Program::status});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err.find(kEvidence), std::string::npos) << "the container's module was loaded";
        EXPECT_EQ(run.out.find("7777"), std::string::npos) << "the caller's file was read as a list";
        if (!c.shows_objects) {
            EXPECT_NE(run.err.find("cannot use /var/xarncli/shared: No such file or directory"), std::string::npos)
                << run.err;
            continue;
        }
        if (*format == '\0') {
            EXPECT_NE(run.out.find("LaunchWait semaphore     present"), std::string::npos) << run.out;
            // The owner by number alone, and an id of the target's
            // namespace removed there.
            EXPECT_NE(run.out.find(text("%-11d 0                0 ", daemon.crash.gone[0])), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("nsenter --target " + target + " --ipc ipcrm -q "), std::string::npos) << run.out;
        } else if (std::string(format) == "--json") {
            EXPECT_NE(run.out.find("\"owner_name\": null"), std::string::npos) << run.out;
        } else {
            EXPECT_NE(run.out.find("\nzizirive_stranded_queues 1\n"), std::string::npos) << run.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, HostileContainer,
    ::testing::Values(HostileCase{"NameServiceModule", name_service_module, 3, true},
                      HostileCase{"FifoAndLinksAtItsProcAndPasswd", [] { return std::function<bool()>(hostile_files); },
                                  3, true},
                      HostileCase{"AnchorLinkingOutOfItsRoot",
                                  [] { return std::function<bool()>(anchor_out_of_the_root); }, 2, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The bait works: a process that takes the container's root as its own
// and looks a user up loads the module, as zizirive-status once did.
using HostileContainerBait = sandbox::Test;

TEST_F(HostileContainerBait, LoadsIntoWhatLooksUpUsersInItsRoot) {
    sandbox::RunningDaemon daemon;
    ASSERT_NO_THROW(daemon = sandbox::start_daemon_in_own_pid_namespace(
                        {}, {.own_ipc_namespace = true, .root = kRoot, .then = name_service_module()}));
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    const pid_t looker = fork();
    ASSERT_NE(looker, -1);
    if (looker == 0) {
        dup2(said[1], 2);
        // Through a /proc of the test's pid namespace, which numbers the daemon.
        const std::string root = "/proc/" + std::to_string(daemon.pid) + "/root";
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", 0, nullptr) != 0 || chroot(root.c_str()) != 0 || chdir("/") != 0)
            _exit(1);
        getpwuid(0);
        _exit(0);
    }
    close(said[1]);
    std::string evidence;
    char buffer[256];
    for (ssize_t got; (got = read(said[0], buffer, sizeof buffer)) > 0;)
        evidence.append(buffer, static_cast<std::size_t>(got));
    close(said[0]);
    int status = 0;
    ASSERT_EQ(waitpid(looker, &status, 0), looker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot take the container's root";
    EXPECT_NE(evidence.find(kEvidence), std::string::npos) << "the module did not load: " << evidence;
}

}  // namespace

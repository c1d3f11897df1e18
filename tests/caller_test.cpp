// Who the caller is, as the kernel weighs it for System V objects: its
// effective (not real) uid and gid, its supplementary groups, its
// effective capabilities, the creator's ids beside the owner's, and ids
// that show as the overflow id in a rootless container. Each case gives
// the LaunchWait semaphore and a gone client's queue an owner, a creator
// and a mode, takes zizirive-status's report as the caller, then runs
// zizirive as the same caller: the report must say what the kernel does,
// and the run must do what the report said.
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <fstream>
#include <sched.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "expected.h"
#include "json.h"
#include "prediction.h"
#include "sandbox.h"

namespace {

using clientd::Client;

// The ids an object is made with (its creator's) and given (its owner's).
struct Ids {
    uid_t creator_uid = 0;
    gid_t creator_gid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0600;
};

// What the report says of an object, and what the run meets.
struct Verdict {
    std::string action;  // "remove", "refused" or "unknown" (for the queue: "remove-queue", "free-slot", ...)
    std::string step;    // the obstacle's step, "" for none
    int err = 0;         // the obstacle's errno, 0 for null
};

struct CallerCase {
    const char *name;
    std::vector<std::string> setpriv;  // the caller, made by setpriv
    Ids ids;
    Verdict semaphore;
    Verdict queue;
    // The ids as a rootless container shows them: the IPC namespace is
    // owned by a user namespace that maps 0-65535 to 100000-165535, the
    // objects are made by the host's root, and the caller is started in
    // that user namespace.
    bool rootless = false;
    // The caller stays in the host's user namespace and joins only the IPC
    // namespace of such a container, made by this uid (-1: none): the
    // kernel counts its capabilities there as the user namespaces' lineage
    // says.
    int container_maker = -1;
    std::string run_holds = "";  // a line of the run's trace
    // Both commands' files give CAP_IPC_OWNER and CAP_SYS_ADMIN to the
    // permitted set only (file capabilities without the effective bit).
    bool permitted_caps = false;
    // Its real and effective ids differ, which makes its exec a secure one:
    // a sanitizer build cannot run it (see below).
    bool mixed_ids = false;
};

void PrintTo(const CallerCase &c, std::ostream *out) { *out << c.name; }

// Makes the object of kind under key as a process of the creator's ids,
// then gives it the owner, group and mode, as IPC_SET does.
void make_as(clientd::Kind kind, key_t key, const Ids &ids) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (setresgid(ids.creator_gid, ids.creator_gid, 0) != 0 || setresuid(ids.creator_uid, ids.creator_uid, 0) != 0)
            _exit(1);
        const int id = kind == clientd::Kind::semaphore ? semget(key, 1, IPC_CREAT | IPC_EXCL | 0600)
                                                        : msgget(key, IPC_CREAT | IPC_EXCL | 0600);
        _exit(id == -1 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "making an object as uid " << ids.creator_uid;
    ASSERT_NO_FATAL_FAILURE(sandbox::set_owner(kind, key, ids.uid, ids.gid, ids.mode));
}

// A user namespace that maps 0-65535 to 100000-165535 and owns a new IPC
// namespace, as a rootless container's, made by uid maker (its owner);
// this process joins that IPC namespace. Returns the user namespace's file.
std::string enter_rootless_ipc_namespace(uid_t maker = 0) {
    int ready[2];
    int mapped[2];
    if (pipe(ready) != 0 || pipe(mapped) != 0) return "";
    const pid_t holder = fork();
    if (holder == 0) {
        char byte = 0;
        // Dumpable again after the change of uid, so that root may write its maps.
        if (maker != 0 && (setresuid(maker, maker, maker) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0)) _exit(1);
        if (unshare(CLONE_NEWUSER) != 0 || write(ready[1], &byte, 1) != 1 || read(mapped[0], &byte, 1) != 1 ||
            unshare(CLONE_NEWIPC) != 0 || write(ready[1], &byte, 1) != 1)
            _exit(1);
        for (;;) pause();
    }
    char byte = 0;
    if (holder == -1 || read(ready[0], &byte, 1) != 1) return "";
    for (const char *map : {"uid_map", "gid_map"}) {
        std::ofstream out("/proc/" + std::to_string(holder) + "/" + map);
        out << "0 100000 65536\n";
        out.close();
        if (!out) return "";
    }
    if (write(mapped[1], &byte, 1) != 1 || read(ready[0], &byte, 1) != 1) return "";
    const int ipc = open(("/proc/" + std::to_string(holder) + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    if (ipc == -1 || setns(ipc, CLONE_NEWIPC) != 0) return "";
    close(ipc);
    return "/proc/" + std::to_string(holder) + "/ns/user";
}

// File capabilities on path: CAP_IPC_OWNER and CAP_SYS_ADMIN permitted, not
// effective, so that a process of another uid that runs it has them in
// its permitted set alone.
bool give_permitted_caps(const char *path) {
    vfs_cap_data caps{};
    caps.magic_etc = htole32(VFS_CAP_REVISION_2);  // no VFS_CAP_FLAGS_EFFECTIVE
    caps.data[0].permitted = htole32((1U << CAP_IPC_OWNER) | (1U << CAP_SYS_ADMIN));
    return setxattr(path, "security.capability", &caps, XATTR_CAPS_SZ_2, 0) == 0;
}

const json::Value &launch_wait(const json::Value &report) {
    for (const json::Value &resource : report["resources"].array)
        if (resource["name"].string == "LaunchWait semaphore") return resource;
    throw std::runtime_error("no LaunchWait semaphore in the report");
}

void expect_verdict(const json::Value &action, const json::Value &obstacle, const Verdict &expected,
                    const char *what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(action.string, expected.action);
    if (expected.step.empty()) {
        EXPECT_TRUE(obstacle.is_null());
        return;
    }
    ASSERT_FALSE(obstacle.is_null());
    EXPECT_EQ(obstacle["step"].string, expected.step);
    if (expected.err == 0)
        EXPECT_TRUE(obstacle["errno"].is_null());
    else
        EXPECT_EQ(obstacle["errno"].number, expected.err);
}

// Root without CAP_IPC_OWNER, or without CAP_SYS_ADMIN: one each way.
const std::vector<std::string> kWithoutIpcOwner = {"--bounding-set=-ipc_owner", "--inh-caps=-ipc_owner"};
const std::vector<std::string> kWithoutSysAdmin = {"--bounding-set=-sys_admin", "--inh-caps=-sys_admin"};

const std::vector<CallerCase> kCases = {
    // The effective uid decides, not the real one: root by its euid alone
    // owns the objects (no capability helps it).
    {.name = "EffectiveNotRealUid",
     .setpriv = {"--ruid=65534", "--bounding-set=-all", "--inh-caps=-all"},
     .ids = {.mode = 0600},
     .semaphore = {"remove", "", 0},
     .queue = {"remove-queue", "", 0},
     .mixed_ids = true},
    // The effective gid grants the group bits; the real one would not.
    {.name = "EffectiveNotRealGid",
     .setpriv = {"--reuid=1000", "--rgid=65534", "--egid=3000", "--clear-groups"},
     .ids = {.uid = 2000, .gid = 3000, .mode = 0060},
     .semaphore = {"refused", "remove", 1},
     .queue = {"free-slot", "remove", 1},
     .mixed_ids = true},
    // With CAP_SYS_ADMIN alone, a lookup still needs the permission bits.
    {.name = "OnlyCapSysAdmin",
     .setpriv = kWithoutIpcOwner,
     .ids = {.creator_uid = 2000, .creator_gid = 2000, .uid = 2000, .gid = 2000, .mode = 0600},
     .semaphore = {"refused", "lookup", 13},
     .queue = {"free-slot", "lookup", 13}},
    // With CAP_IPC_OWNER alone, the removal needs the owner or creator.
    {.name = "OnlyCapIpcOwner",
     .setpriv = kWithoutSysAdmin,
     .ids = {.creator_uid = 2000, .creator_gid = 2000, .uid = 2000, .gid = 2000, .mode = 0600},
     .semaphore = {"refused", "remove", 1},
     .queue = {"free-slot", "remove", 1}},
    // The second of two supplementary groups grants the group bits.
    {.name = "SecondSupplementaryGroup",
     .setpriv = {"--reuid=1000", "--regid=1000", "--groups=3000,3001"},
     .ids = {.uid = 2000, .gid = 3001, .mode = 0060},
     .semaphore = {"refused", "remove", 1},
     .queue = {"free-slot", "remove", 1}},
    // The creator's group grants where the owner's group does not.
    {.name = "CreatorsGroupGrants",
     .setpriv = {"--reuid=1000", "--regid=1000", "--groups=3000"},
     .ids = {.creator_uid = 0, .creator_gid = 3000, .uid = 2000, .gid = 4000, .mode = 0060},
     .semaphore = {"refused", "remove", 1},
     .queue = {"free-slot", "remove", 1}},
    // The creator may remove what it gave away (owner now root); its uid
    // is not its gid.
    {.name = "CreatorRemovesWhatItGaveAway",
     .setpriv = {"--reuid=1000", "--regid=5000", "--clear-groups"},
     .ids = {.creator_uid = 1000, .creator_gid = 2000, .uid = 0, .gid = 0, .mode = 0600},
     .semaphore = {"remove", "", 0},
     .queue = {"remove-queue", "", 0}},
    // Every lookup asks for read and write (0666): read alone is refused.
    {.name = "LookupAsksForReadAndWrite",
     .setpriv = {"--reuid=65534", "--regid=65534", "--clear-groups"},
     .ids = {.uid = 1000, .gid = 1000, .mode = 0644},
     .semaphore = {"refused", "lookup", 13},
     .queue = {"free-slot", "lookup", 13},
     .run_holds = "\t- LaunchWait sempahore not active\n"},
    // Capabilities count when they are effective, not merely permitted.
    {.name = "PermittedNotEffectiveCapabilities",
     .setpriv = {"--reuid=1000", "--regid=1000", "--clear-groups"},
     .ids = {.creator_uid = 2000, .creator_gid = 2000, .uid = 2000, .gid = 2000, .mode = 0600},
     .semaphore = {"refused", "lookup", 13},
     .queue = {"free-slot", "lookup", 13},
     .permitted_caps = true},
    // A rootless container: the host's root shows as 65534 there, as does
    // the container's own nobody. Whether they are the same cannot be told.
    {.name = "RootlessContainersNobody",
     .setpriv = {"--reuid=65534", "--regid=65534", "--clear-groups"},
     .ids = {.mode = 0600},
     .semaphore = {"unknown", "lookup", 0},
     .queue = {"free-slot", "lookup", 0},
     .rootless = true},
    // Nor whether the container's group 65534 is the host's group 0.
    {.name = "RootlessContainersGroup65534",
     .setpriv = {"--reuid=1000", "--regid=1000", "--groups=65534"},
     .ids = {.mode = 0060},
     .semaphore = {"unknown", "lookup", 0},
     .queue = {"free-slot", "lookup", 0},
     .rootless = true},
    // Other bits decide for a mapped caller, whatever the unmapped owner.
    {.name = "RootlessContainersOtherBits",
     .setpriv = {"--reuid=1000", "--regid=1000", "--groups=65534"},
     .ids = {.mode = 0066},
     .semaphore = {"refused", "remove", 1},
     .queue = {"free-slot", "remove", 1},
     .rootless = true},
    // The host's root in a container that uid 1000 made: its capabilities
    // count there, as in any namespace below its own.
    {.name = "HostRootInAUsersContainer",
     .setpriv = {},
     .ids = {.creator_uid = 2000, .creator_gid = 2000, .uid = 2000, .gid = 2000, .mode = 0600},
     .semaphore = {"remove", "", 0},
     .queue = {"remove-queue", "", 0},
     .container_maker = 1000},
    // Without capabilities, it has none there either.
    {.name = "HostRootWithoutCapabilitiesInAUsersContainer",
     .setpriv = {"--bounding-set=-all", "--inh-caps=-all"},
     .ids = {.creator_uid = 2000, .creator_gid = 2000, .uid = 2000, .gid = 2000, .mode = 0600},
     .semaphore = {"refused", "lookup", 13},
     .queue = {"free-slot", "lookup", 13},
     .container_maker = 1000},
    // But a container that uid 0 made is owned by uid 0: every process of
    // that uid in the namespace above has every capability in it, with or
    // without capabilities of its own.
    {.name = "RootWithoutCapabilitiesInRootsContainer",
     .setpriv = {"--bounding-set=-all", "--inh-caps=-all"},
     .ids = {.creator_uid = 2000, .creator_gid = 2000, .uid = 2000, .gid = 2000, .mode = 0600},
     .semaphore = {"remove", "", 0},
     .queue = {"remove-queue", "", 0},
     .container_maker = 0},
};

class Callers : public sandbox::Test, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(Callers, ReportWhatTheKernelDoes) {
    const CallerCase &c = GetParam();
    std::string user_namespace;
    if (c.rootless || c.container_maker != -1) {
        if (const std::string why = sandbox::why_no_caller(sandbox::Caller::userns_root); !why.empty())
            GTEST_SKIP() << why;
        const std::string made = enter_rootless_ipc_namespace(c.rootless ? 0 : static_cast<uid_t>(c.container_maker));
        ASSERT_FALSE(made.empty()) << "cannot make the container's namespaces";
        if (c.rootless) user_namespace = made;
    }
#ifdef ZIZIRIVE_SANITIZED
    if (c.mixed_ids)
        GTEST_SKIP() << "real and effective ids that differ make the exec a secure one: the process is not "
                        "dumpable, LeakSanitizer cannot stop it and ignores ASAN_OPTIONS; the plain build runs this";
#endif
    if (c.permitted_caps) {
        for (const sandbox::Program program : {sandbox::Program::status, sandbox::Program::zizirive})
            ASSERT_TRUE(give_permitted_caps(sandbox::program_path(program))) << std::strerror(errno);
    }
    clientd::Crash crash;
    ASSERT_NO_THROW(crash = sandbox::make_crash_inside({.clients = {Client::gone_without_queue}}));
    ASSERT_NO_FATAL_FAILURE(make_as(clientd::Kind::semaphore, clientd::resource_key(clientd::kLaunchWait), c.ids));
    ASSERT_NO_FATAL_FAILURE(make_as(clientd::Kind::queue, clientd::client_queue_key(crash.gone[0]), c.ids));

    sandbox::RunOptions options{.args = {"--json"},
                                .program = sandbox::Program::status,
                                .setpriv = c.setpriv,
                                .user_namespace = user_namespace};
    const sandbox::Result status = sandbox::run_zizirive(options);
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(status.out)) << "[" << status.out << "] [" << status.err << "] " << status.status;
    const json::Value &semaphore = launch_wait(report);
    expect_verdict(semaphore["default"], semaphore["obstacle"], c.semaphore, "the LaunchWait semaphore");
    ASSERT_EQ(report["clients"].array.size(), 1U);
    const json::Value &client = report["clients"][0];
    expect_verdict(client["action"], client["obstacle"], c.queue, "the gone client's queue");
    const bool unknown = c.semaphore.action == "unknown";
    EXPECT_EQ(report["complete"].boolean, !unknown);
    EXPECT_EQ(status.status, 1) << "a gone client's slot is freed in every case: " << status.err;

    options.args = {"-v"};
    options.program = sandbox::Program::zizirive;
    const prediction::TableView view(options);
    const prediction::Snapshot ready = prediction::snapshot(view);
    const sandbox::Result run = sandbox::run_zizirive(options);
    EXPECT_EQ(run.status, 0) << run.err;
    prediction::expect_run_matches(report, ready, prediction::snapshot(view), false);
    if (!c.run_holds.empty()) {
        EXPECT_NE(run.out.find(c.run_holds), std::string::npos) << run.out;
    }
    // Where the report cannot know, the run shows what the kernel did: it
    // could not even look the objects up.
    if (unknown) {
        EXPECT_NE(run.out.find("\t- LaunchWait sempahore not active\n"), std::string::npos) << run.out;
        EXPECT_TRUE(sandbox::exists(clientd::kLaunchWait));
        EXPECT_TRUE(sandbox::queue_exists(crash.gone[0]));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Callers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CallerCase> &info) { return info.param.name; });

}  // namespace

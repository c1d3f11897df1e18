// The test bed: every test runs against real kernel objects in its own
// fresh IPC and mount namespaces, with a private tmpfs on /var holding the
// anchor, and starts its processes in a fresh pid namespace. Tests run in
// parallel and never see the host's IPC objects.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clientd/scenario.h"

namespace sandbox {

class Test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    pid_t init_ = -1;
};

// Where the tool's standard output goes.
enum class Output {
    file,         // collected, and returned in Result::out
    closed,       // no descriptor 1 at all
    full,         // /dev/full: every write fails with ENOSPC
    broken_pipe,  // a pipe whose reader has gone: EPIPE, and SIGPIPE
};

// The commands under test.
enum class Program { zizirive, status };

// Who runs the command: each is made by the real tool an administrator
// would use.
enum class Caller {
    root,
    root_without_caps,  // setpriv: no CAP_IPC_OWNER, no CAP_SYS_ADMIN
    nobody,             // setpriv: uid and gid 65534, no groups
    userns_root,        // unshare --user --map-root-user: root of a user namespace that does not own the IPC namespace
    userns_unmapped,    // unshare --user: no mapping at all, so uids show as the overflow id
};
inline constexpr Caller kCallers[] = {Caller::root, Caller::root_without_caps, Caller::nobody, Caller::userns_root};
const char *caller_name(Caller caller);
inline void PrintTo(Caller caller, std::ostream *out) { *out << caller_name(caller); }

// Whether a test of this process has made its own namespaces: the process
// then no longer runs in the ones it started in.
bool has_left_its_namespaces();

// Empty when caller can be made here; otherwise why not. The kernel makes
// no user namespace for a chrooted process, as in a build chroot.
std::string why_no_caller(Caller caller);

struct RunOptions {
    std::vector<std::string> args = {};
    Program program = Program::zizirive;
    Caller caller = Caller::root;
    // Lists of /proc the command finds masked by an empty file, as
    // container runtimes mask /proc entries, or that it cannot open at all
    // (they are made the memory file of a process that has ended: ESRCH).
    std::vector<std::string> masked_by_file = {};
    std::vector<std::string> unopenable = {};
    // Lists of /proc/sysvipc that are folders (a read fails with EISDIR),
    // and lists of /proc covered by a file with this text, as a broken or
    // hostile /proc.
    std::vector<std::string> masked_by_folder = {};
    std::vector<std::pair<std::string, std::string>> replaced = {};
    std::vector<std::string> env = {};  // the whole environment; faults are preloaded when set
    Output output = Output::file;
    // The pid namespace the tool runs in: empty for the sandbox's; "new" for
    // a new one below it; otherwise the file of one to join (as
    // /proc/PID/ns/pid_for_children), as nsenter --pid does.
    std::string pid_namespace = {};
    std::string working_directory = {};  // empty: the test's
    // A caller of its own: the arguments of setpriv before "--" (in place
    // of caller), and a user namespace (its file, as /proc/PID/ns/user)
    // that the command is started in, as a container's users are.
    std::vector<std::string> setpriv = {};
    std::string user_namespace = {};
    // When set, the tool is started by a parent process of the namespace,
    // whose pid this is given before the tool starts (to register it, say).
    std::function<void(std::int32_t parent)> before_start = {};
};

// How long a command under test may run: it is killed then, and the test
// fails rather than hangs.
inline constexpr int kRunDeadlineSeconds = 60;

struct Result {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Where the sandbox keeps the copy of program that it runs.
const char *program_path(Program program);

// Runs the built zizirive (or options.program) in the sandbox and collects
// what it printed.
Result run_zizirive(const RunOptions &options);

// Makes the scenario as make_crash does, but from a process inside the pid
// namespace, as the daemon would: the table's creator is then visible to
// the commands. Live clients outlive the maker and end with the namespace.
clientd::Crash make_crash_inside(clientd::Scenario scenario);

// A daemon that runs on in a pid namespace of its own below the sandbox's,
// as one started with systemd's PrivatePIDs=yes: it made the scenario, so
// the slots hold pids as its namespace numbers them (from 20001 on, free
// in every other namespace of the test), and it and its live clients stay
// alive until the test ends.
struct RunningDaemon {
    clientd::Crash crash;
    std::int32_t pid = 0;       // the daemon, as the sandbox's pid namespace numbers it
    std::string pid_namespace;  // its namespace, for RunOptions::pid_namespace
    pid_t holder = 0;           // the test's child that made the namespace, as the test numbers it
};
struct DaemonPlace {
    bool own_ipc_namespace = false;  // a container's: its objects are not in the sandbox's
    // A folder it takes as its root directory, as a chrooted daemon does;
    // the anchor (by a hard link, so the same keys) and a /proc are made
    // below it. Empty: none.
    std::string root = {};
    // Its anchor below that root is a file of its own, not a link to the
    // sandbox's: its keys are its alone (the sandbox's anchor gives others).
    bool own_anchor = false;
    // Run by the daemon, in its root and its mount namespace, once it has
    // made the scenario: what a hostile container's root does to its own
    // files. Its failure makes the start fail.
    std::function<bool()> then = {};
    // The daemon keeps its table attached while it runs, as the Client
    // daemon does. With a maker, a child of the daemon makes the scenario
    // and exits, so the table's creator is dead, as after a crash and a
    // restart in the same namespace; its live clients stay, as the
    // daemon's children.
    enum class Table { left, held, held_after_maker } table = Table::left;
};
RunningDaemon start_daemon_in_own_pid_namespace(clientd::Scenario scenario, const DaemonPlace &place = {});

// Kills the daemon, and with it its pid namespace and every process in it,
// as a crash under PrivatePIDs=yes does; returns once they are gone.
void end_daemon_and_its_namespace(const RunningDaemon &daemon);

// What the kernel holds: every object and the process table's slots.
struct State {
    std::vector<clientd::Object> objects;
    std::optional<std::vector<std::int32_t>> slots;
};
State capture();

// Starts a process of the sandbox's pid namespace that keeps the process
// table attached read-only until the test ends, as a reader, or a client
// that inherited the daemon's attach, does; returns once it is attached.
void hold_table_attached();

// Whether an object of this kind and key exists now.
bool exists(clientd::Kind kind, key_t key);
bool exists(const clientd::Resource &resource);
bool queue_exists(std::int32_t pid);

// The anchor's inode makes every key: it is kept under a second name, so
// that after a test has removed the anchor it comes back with the same keys.
void keep_anchor_inode();
void remove_anchor();  // keeps its inode first
// Replaces the anchor by a link that leads nowhere: an anchor that is there
// and cannot be used (keeps its inode first).
void dangle_anchor();
void bring_anchor_back();

// Makes the anchor afresh with an inode whose low ten bits are low_bits:
// they decide which slot values derive the keys IPC_PRIVATE (0) and -1
// (0x3ff) and are still pids. Before any object is made from it.
void make_anchor_with_inode_bits(unsigned low_bits);

// Sets pid_max of the test's pid namespace (not the machine's).
void set_pid_max(std::int32_t value);
// The next process made in the test's pid namespace gets pid.
void set_next_pid(std::int32_t pid);

// Writes value into one slot of the table as the daemon would; index may lie
// past slot 999 in a table bigger than the layout's.
void set_slot(std::size_t index, std::int32_t value);

// Makes (or opens) the queue under key and puts messages into it, as a
// client or another program would.
void make_queue(key_t key, int messages);

// Gives the object of this kind and key an owner, group and mode, as
// IPC_SET does; its creator stays.
void set_owner(clientd::Kind kind, key_t key, uid_t uid, gid_t gid, mode_t mode);

// Makes the queue under key as a process of effective uid creator would
// (its creator and owner), with mode.
void make_queue_as(uid_t creator, key_t key, mode_t mode, int messages = 0);

// Removes every System V object of the test's namespace, all made by the
// test; throws in the machine's own IPC namespace, doing nothing.
void remove_all_objects();

// Fails the test for every object in after that was not in before.
void expect_nothing_created(const State &before, const State &after);

}  // namespace sandbox

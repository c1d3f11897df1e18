// The decisions both commands share, tested where they are made, in
// process and in milliseconds: run_rules' answers, run_walk's order with a
// recording walker, ipc_access's permission rules, and the prediction's
// counts over an inventory made by hand. The end-to-end tests on real
// objects stay; these catch a fault in a decision that no scenario reaches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon_ipc.h"
#include "ipc_access.h"
#include "run_rules.h"
#include "run_walk.h"
#include "status_inventory.h"
#include "status_predict.h"

namespace {

using run_rules::Answer;
using run_rules::QueueStep;
using daemon_ipc::PidState;

const char *word(Answer answer) {
    switch (answer) {
    case Answer::no: return "no";
    case Answer::yes: return "yes";
    case Answer::unknown: return "unknown";
    }
    return "?";
}

const char *word(QueueStep step) {
    switch (step) {
    case QueueStep::requester_key: return "requester-key";
    case QueueStep::key_unknown: return "key-unknown";
    case QueueStep::reserved_key: return "reserved-key";
    case QueueStep::look_up: return "look-up";
    }
    return "?";
}

// ---- run_rules: which of the two that -d alone removes a run removes

struct RemovesCase {
    const char *name;
    const daemon_ipc::Resource *resource;
    run_rules::Mode mode;
    Answer vetoed;
    Answer attached;
    Answer removes;
};

void PrintTo(const RemovesCase &c, std::ostream *out) { *out << c.name; }

class Removes : public ::testing::TestWithParam<RemovesCase> {};

TEST_P(Removes, AsTheModeTheVetoAndTheAttachDecide) {
    const RemovesCase &c = GetParam();
    EXPECT_EQ(word(run_rules::removes(*c.resource, c.mode, c.vetoed, c.attached)), std::string(word(c.removes)));
}

constexpr run_rules::Mode kD = run_rules::Mode::destructive;
constexpr run_rules::Mode kDefault = run_rules::Mode::default_run;
const daemon_ipc::Resource *const kTable = &daemon_ipc::kProcessTable;
const daemon_ipc::Resource *const kRequester = &daemon_ipc::kRequesterQueue;

INSTANTIATE_TEST_SUITE_P(
    RunRules, Removes,
    ::testing::Values(
        RemovesCase{"FixedOnEveryRun", &daemon_ipc::kLaunchWait, kDefault, Answer::unknown, Answer::no, Answer::yes},
        RemovesCase{"TableNotByDefault", kTable, kDefault, Answer::no, Answer::yes, Answer::no},
        RemovesCase{"TableWithD", kTable, kD, Answer::no, Answer::yes, Answer::yes},
        RemovesCase{"TableNotWhenVetoed", kTable, kD, Answer::yes, Answer::yes, Answer::no},
        // A veto that may have been met leaves -d's outcome open: never a
        // removal for certain.
        RemovesCase{"TableUnknownWhenTheVetoIs", kTable, kD, Answer::unknown, Answer::yes, Answer::unknown},
        RemovesCase{"TableUnknownWhenTheAttachIs", kTable, kD, Answer::no, Answer::unknown, Answer::unknown},
        RemovesCase{"TableNeverUnattached", kTable, kD, Answer::unknown, Answer::no, Answer::no},
        RemovesCase{"RequesterWithoutTheTable", kRequester, kD, Answer::no, Answer::no, Answer::yes},
        RemovesCase{"RequesterUnknownWhenTheVetoIs", kRequester, kD, Answer::unknown, Answer::no, Answer::unknown},
        RemovesCase{"RequesterNotByDefault", kRequester, kDefault, Answer::no, Answer::yes, Answer::no}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- run_rules: what a slot's verdict and a gone client's pid lead to

TEST(RunRules, OnlyDRefusesATableItCannotAttach) {
    EXPECT_TRUE(run_rules::unattached_table_refused(kD));
    EXPECT_FALSE(run_rules::unattached_table_refused(kDefault));
}

TEST(RunRules, SlotTreatmentByVerdict) {
    const std::map<PidState, run_rules::SlotTreatment> expected = {
        {PidState::gone, run_rules::SlotTreatment::clean_up},   {PidState::no_access, run_rules::SlotTreatment::veto},
        {PidState::unjudged, run_rules::SlotTreatment::veto},   {PidState::live, run_rules::SlotTreatment::keep},
        {PidState::unknown, run_rules::SlotTreatment::keep},    {PidState::not_a_pid, run_rules::SlotTreatment::keep}};
    for (const auto &[state, treatment] : expected)
        EXPECT_EQ(run_rules::slot_treatment(state), treatment) << static_cast<int>(state);
}

struct QueueStepCase {
    const char *name;
    std::int32_t pid;
    bool derived;  // whether a key can be derived
    key_t key;     // the key derived
    QueueStep step;
    bool asks_for_the_key;
    bool frees_slot;
};

void PrintTo(const QueueStepCase &c, std::ostream *out) { *out << c.name; }

class QueueSteps : public ::testing::TestWithParam<QueueStepCase> {};

TEST_P(QueueSteps, DecideTheLookupAndTheSlot) {
    const QueueStepCase &c = GetParam();
    bool asked = false;
    key_t key = 0;
    const QueueStep step = run_rules::queue_step(
        c.pid,
        [&](key_t &derived) {
            asked = true;
            derived = c.key;
            return c.derived;
        },
        key);
    EXPECT_STREQ(word(step), word(c.step));
    EXPECT_EQ(asked, c.asks_for_the_key);
    EXPECT_EQ(run_rules::frees_slot(step), c.frees_slot);
}

INSTANTIATE_TEST_SUITE_P(
    RunRules, QueueSteps,
    ::testing::Values(
        // Pid 47 is decided by its pid: no key is derived, so no anchor can
        // lead it to the requester queue.
        QueueStepCase{"Pid47", daemon_ipc::kRequesterPid, true, 0x0b001234, QueueStep::requester_key, false, true},
        QueueStepCase{"KeyUnknownKeepsTheSlot", 500, false, 0, QueueStep::key_unknown, true, false},
        QueueStepCase{"PrivateKey", 500, true, 0, QueueStep::reserved_key, true, true},
        QueueStepCase{"MinusOneKey", 500, true, -1, QueueStep::reserved_key, true, true},
        QueueStepCase{"LookedUp", 500, true, 0x7f001234, QueueStep::look_up, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- run_walk: the order of a run, through a walker that records

// A run's kernel answers, scripted; every call the walk makes, recorded.
class RecordingSteps {
  public:
    struct Script {
        run_rules::Mode mode = kDefault;
        Answer attach = Answer::yes;
        bool slots_readable = true;
        std::map<std::size_t, std::int32_t> slots = {};
        std::map<std::int32_t, PidState> verdicts = {};  // by pid; live when not named
        std::vector<std::int32_t> underivable = {};     // pids whose queue key cannot be derived
    };

    explicit RecordingSteps(Script script) : script_(std::move(script)) {}

    void fixed(const daemon_ipc::Resource &resource) { record(std::string("fixed ") + resource.name); }
    Answer attach_table() {
        record(std::string("attach ") + word(script_.attach));
        return script_.attach;
    }
    bool begin_sweep() {
        record(script_.slots_readable ? "sweep" : "sweep refused");
        return script_.slots_readable;
    }
    std::int32_t slot(std::size_t index) {
        const auto found = script_.slots.find(index);
        return found == script_.slots.end() ? 0 : found->second;
    }
    daemon_ipc::PidJudgement judge(std::size_t, std::int32_t pid) {
        record("judge " + std::to_string(pid));
        const auto found = script_.verdicts.find(pid);
        return {found == script_.verdicts.end() ? PidState::live : found->second, 0};
    }
    void veto(std::int32_t pid) {
        record("veto " + std::to_string(pid));
        vetoed_ = true;
    }
    bool derive_queue_key(std::int32_t pid, key_t &key) {
        record("derive " + std::to_string(pid));
        key = 0x7f000000 + pid;
        for (const std::int32_t no : script_.underivable)
            if (no == pid) return false;
        return true;
    }
    void queue(std::int32_t pid, QueueStep step, key_t) { record("queue " + std::to_string(pid) + " " + word(step)); }
    void free_slot(std::size_t index, std::int32_t pid) {
        record("free " + std::to_string(index) + " " + std::to_string(pid));
    }
    void sweep_unknown() { record("sweep unknown"); }
    void table_phase(Answer removes) { record(std::string("table ") + word(removes)); }
    void requester_phase(Answer removes) { record(std::string("requester ") + word(removes)); }
    run_rules::Mode mode() const { return script_.mode; }
    Answer vetoed() const {
        if (script_.attach == Answer::unknown || !script_.slots_readable) return Answer::unknown;
        return vetoed_ ? Answer::yes : Answer::no;
    }

    const std::vector<std::string> &calls() const { return calls_; }

  private:
    void record(std::string call) { calls_.push_back(std::move(call)); }

    Script script_;
    bool vetoed_ = false;
    std::vector<std::string> calls_;
};
static_assert(run_walk::Steps<RecordingSteps>);

struct WalkCase {
    const char *name;
    RecordingSteps::Script script;
    std::vector<std::string> calls;  // of the table stage, in order
};

void PrintTo(const WalkCase &c, std::ostream *out) { *out << c.name; }

class Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walk, CallsTheStepsInTheRunsOrder) {
    const WalkCase &c = GetParam();
    RecordingSteps steps(c.script);
    run_walk::table_stage(steps);
    EXPECT_EQ(steps.calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    RunWalk, Walk,
    ::testing::Values(
        WalkCase{"NoTableNoSweepNoTablePhase", {.mode = kD, .attach = Answer::no}, {"attach no", "requester yes"}},
        WalkCase{"AnUnknownAttachLeavesTheSweepUnknown",
                 {.mode = kD, .attach = Answer::unknown},
                 {"attach unknown", "sweep unknown", "table unknown", "requester unknown"}},
        WalkCase{"UnreadableSlots",
                 {.mode = kD, .slots_readable = false},
                 {"attach yes", "sweep refused", "sweep unknown", "table unknown", "requester unknown"}},
        // Slots in order; a gone client's queue step before its slot is
        // freed; live and unknown pids kept; a slot whose key cannot be
        // derived stays.
        WalkCase{"SlotsInOrder",
                 {.slots = {{3, 300}, {1, 100}, {7, daemon_ipc::kRequesterPid}, {9, 900}, {12, 1200}},
                  .verdicts = {{100, PidState::gone}, {daemon_ipc::kRequesterPid, PidState::gone},
                               {900, PidState::gone}, {1200, PidState::unknown}},
                  .underivable = {900}},
                 {"attach yes", "sweep", "judge 100", "derive 100", "queue 100 look-up", "free 1 100", "judge 300",
                  "judge 47", "queue 47 requester-key", "free 7 47", "judge 900", "derive 900", "queue 900 key-unknown",
                  "judge 1200", "table no", "requester no"}},
        // A client that may not be inspected vetoes -d's last step, whatever
        // comes after it.
        WalkCase{"VetoKeepsTheTableAndTheRequester",
                 {.mode = kD,
                  .slots = {{0, 100}, {5, 500}},
                  .verdicts = {{100, PidState::no_access}, {500, PidState::gone}}},
                 {"attach yes", "sweep", "judge 100", "veto 100", "judge 500", "derive 500", "queue 500 look-up",
                  "free 5 500", "table no", "requester no"}},
        WalkCase{"NotJudgedVetoesToo",
                 {.mode = kD, .slots = {{0, 100}}, .verdicts = {{100, PidState::unjudged}}},
                 {"attach yes", "sweep", "judge 100", "veto 100", "table no", "requester no"}},
        WalkCase{"DestructiveWithoutAVeto",
                 {.mode = kD, .slots = {{0, 100}}},
                 {"attach yes", "sweep", "judge 100", "table yes", "requester yes"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RunWalk, FixedStageInTheRunsOrder) {
    RecordingSteps steps({});
    run_walk::fixed_stage(steps);
    EXPECT_EQ(steps.calls(), (std::vector<std::string>{"fixed LaunchWait semaphore", "fixed RequesterWait semaphore",
                                                        "fixed StatsFileMap shmem", "fixed SrvrStatsFileMap shmem"}));
}

// ---- ipc_access: the kernel's permission rules for a caller

struct Who {
    uid_t euid = 0;
    std::vector<gid_t> groups = {0};  // the effective gid first
    Answer ipc_owner = Answer::no;
    Answer sys_admin = Answer::no;
    bool every_id_mapped = true;
    bool overflow_mapped = false;
};

// Fills caller as who is.
void fill_caller(ipc_access::Caller &made, const Who &who) {
    made.euid = who.euid;
    made.group_count = who.groups.size();
    for (std::size_t n = 0; n < who.groups.size(); ++n) made.groups[n] = who.groups[n];
    made.overflow_uid = made.overflow_gid = 65534;
    made.overflow_uid_mapped = who.overflow_mapped;
    made.every_uid_mapped = made.every_gid_mapped = who.every_id_mapped;
    made.ipc_owner = who.ipc_owner;
    made.sys_admin = who.sys_admin;
}

// Callers are big (a quarter megabyte of groups): one, filled per case.
const ipc_access::Caller &caller(const Who &who) {
    static ipc_access::Caller made;
    fill_caller(made, who);
    return made;
}

struct AccessCase {
    const char *name;
    Who who;
    ipc_access::Perm perm;
    Answer may_use;
    Answer may_remove;
};

void PrintTo(const AccessCase &c, std::ostream *out) { *out << c.name; }

class Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Access, FollowsTheKernelsRules) {
    const AccessCase &c = GetParam();
    EXPECT_STREQ(word(ipc_access::may_use(caller(c.who), c.perm)), word(c.may_use));
    EXPECT_STREQ(word(ipc_access::may_remove(caller(c.who), c.perm)), word(c.may_remove));
}

constexpr uid_t kUser = 1000;
constexpr uid_t kShownUnmapped = 65534;  // what an id of another namespace shows as

INSTANTIATE_TEST_SUITE_P(
    IpcAccess, Access,
    ::testing::Values(
        AccessCase{"Owner", {.euid = kUser, .groups = {kUser}}, {kUser, 0, 0, 0, 0600}, Answer::yes, Answer::yes},
        AccessCase{"CreatorRemovesWhatItGaveAway", {.euid = kUser, .groups = {kUser}}, {0, 0, kUser, 0, 0600},
                   Answer::yes, Answer::yes},
        // The owner class decides alone: its bits refuse, the others' grant.
        AccessCase{"OwnerClassFirst", {.euid = kUser, .groups = {kUser}}, {kUser, kUser, kUser, kUser, 0066},
                   Answer::no, Answer::yes},
        AccessCase{"SupplementaryGroup", {.euid = kUser, .groups = {kUser, 4}}, {0, 4, 0, 0, 0060}, Answer::yes,
                   Answer::no},
        // The creator's group counts as the owner's does, after IPC_SET gave
        // the object another group.
        AccessCase{"CreatorsGroup", {.euid = kUser, .groups = {kUser, 5}}, {0, 4, 0, 5, 0060}, Answer::yes,
                   Answer::no},
        AccessCase{"Others", {.euid = kUser, .groups = {kUser}}, {0, 0, 0, 0, 0606}, Answer::yes, Answer::no},
        AccessCase{"ReadOnlyIsRefused", {.euid = kUser, .groups = {kUser}}, {0, 0, 0, 0, 0644}, Answer::no,
                   Answer::no},
        AccessCase{"CapIpcOwnerAndCapSysAdmin",
                   {.euid = kUser, .groups = {kUser}, .ipc_owner = Answer::yes, .sys_admin = Answer::yes},
                   {0, 0, 0, 0, 0600}, Answer::yes, Answer::yes},
        AccessCase{"CapabilitiesUnknown",
                   {.euid = kUser, .groups = {kUser}, .ipc_owner = Answer::unknown, .sys_admin = Answer::unknown},
                   {0, 0, 0, 0, 0600}, Answer::unknown, Answer::unknown},
        // A rootless container: uid 1000, effective gid the overflow gid
        // (mapped there too), then a definite group; the object's group is
        // shown as the overflow gid. Whether the caller is in that group is
        // unknown, whatever the definite group after it says.
        AccessCase{"AmbiguousGroupBeforeADefiniteOne",
                   {.euid = kUser, .groups = {kShownUnmapped, kUser}, .every_id_mapped = false,
                    .overflow_mapped = true},
                   {0, kShownUnmapped, 0, kShownUnmapped, 0060}, Answer::unknown, Answer::no},
        AccessCase{"AmbiguousOwner",
                   {.euid = kShownUnmapped, .groups = {kShownUnmapped}, .every_id_mapped = false},
                   {kShownUnmapped, 0, kShownUnmapped, 0, 0600}, Answer::unknown, Answer::unknown},
        // Where every id is mapped, the overflow id is just an id.
        AccessCase{"OverflowIdWhereEveryIdIsMapped", {.euid = kShownUnmapped, .groups = {kShownUnmapped}},
                   {kShownUnmapped, 0, 0, 0, 0600}, Answer::yes, Answer::yes}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- ipc_access: the caller's id maps, as the kernel shows them

// A user namespace with the uid map given, and the overflow uid file as
// given (nullptr: the kernel's), read by read_caller in it.
struct MapCase {
    const char *name;
    const char *uid_map;
    const char *overflowuid;  // the text of /proc/sys/kernel/overflowuid, bound over it privately
    bool every_uid_mapped;
    bool overflow_uid_mapped;
    uid_t overflow_uid;
    const char *gid_map = nullptr;        // nullptr: the uid map's
    std::optional<bool> every_gid_mapped = {};  // unset: as every uid is, with the uid map's
};

void PrintTo(const MapCase &c, std::ostream *out) { *out << c.name; }

class CallerMaps : public ::testing::TestWithParam<MapCase> {};

struct MapsSeen {
    bool every_uid_mapped;
    bool overflow_uid_mapped;
    uid_t overflow_uid;
    bool every_gid_mapped;
};

bool write_file(const std::string &path, const char *text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) return false;
    const auto length = static_cast<ssize_t>(std::strlen(text));
    const bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
    return close(fd) == 0 && written;
}

TEST_P(CallerMaps, AreReadAsTheKernelWritesThem) {
    const MapCase &c = GetParam();
    const std::string overflow_file = ::testing::TempDir() + "overflowuid." + std::to_string(getpid());
    if (c.overflowuid != nullptr) {
        ASSERT_TRUE(write_file(overflow_file, c.overflowuid));
    }
    int go[2];
    int seen[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(seen, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Its own mount namespace, for the overflow file; then a user
        // namespace, whose map the parent writes.
        if (c.overflowuid != nullptr &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(overflow_file.c_str(), "/proc/sys/kernel/overflowuid", nullptr, MS_BIND, nullptr) != 0))
            _exit(2);
        if (unshare(CLONE_NEWUSER) != 0) _exit(3);
        char byte = 0;
        if (write(go[1], &byte, 1) != 1 || read(seen[0], &byte, 1) != 1) _exit(4);
        static ipc_access::Caller caller;
        ipc_access::read_caller(caller);
        const MapsSeen maps{caller.every_uid_mapped, caller.overflow_uid_mapped, caller.overflow_uid,
                            caller.every_gid_mapped};
        _exit(write(go[1], &maps, sizeof maps) == sizeof maps ? 0 : 5);
    }
    // The child's ends only: a child that ends early is an end of file
    // here, never a wait for ever.
    close(go[1]);
    close(seen[0]);
    char byte = 0;
    const bool ready = read(go[0], &byte, 1) == 1;
    const bool mapped = ready && write_file("/proc/" + std::to_string(child) + "/uid_map", c.uid_map) &&
                        write_file("/proc/" + std::to_string(child) + "/gid_map", c.gid_map ? c.gid_map : c.uid_map);
    MapsSeen maps{};
    const bool told = ready && write(seen[1], &byte, 1) == 1 && read(go[0], &maps, sizeof maps) == sizeof maps;
    int status = 0;
    waitpid(child, &status, 0);
    close(go[0]);
    close(seen[1]);
    unlink(overflow_file.c_str());
    // In a chroot the kernel makes no user namespace, and / is no mount
    // point to make private.
    if (!ready && WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no user namespace can be made here";
    if (!ready && WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no private mount namespace can be made here";
    ASSERT_TRUE(mapped) << "the uid or gid map was refused";
    ASSERT_TRUE(told) << "the child ended with " << status;
    EXPECT_EQ(maps.every_uid_mapped, c.every_uid_mapped);
    EXPECT_EQ(maps.overflow_uid_mapped, c.overflow_uid_mapped);
    EXPECT_EQ(maps.overflow_uid, c.overflow_uid);
    EXPECT_EQ(maps.every_gid_mapped, c.every_gid_mapped.value_or(c.every_uid_mapped));
}

INSTANTIATE_TEST_SUITE_P(
    IpcAccess, CallerMaps,
    ::testing::Values(MapCase{"EveryId", "0 0 4294967295\n", nullptr, true, true, 65534},
                      MapCase{"Rootless", "0 100000 65536\n", nullptr, false, true, 65534},
                      // 65000 to 65533: the overflow id is the first id past it.
                      MapCase{"EndsJustBeforeTheOverflowId", "65000 65000 534\n", nullptr, false, false, 65534},
                      MapCase{"EndsAtTheOverflowId", "65000 65000 535\n", nullptr, false, true, 65534},
                      MapCase{"OverflowFileEmpty", "1000 1000 1\n", "", false, false, 65534},
                      MapCase{"OverflowFileNamesAMappedId", "1000 1000 1\n", "1000\n", false, true, 1000},
                      // Each map is read on its own: every uid, some gids.
                      MapCase{"EveryUidSomeGids", "0 0 4294967295\n", nullptr, true, true, 65534, "0 100000 65536\n",
                              false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the prediction's counts over an inventory made by hand

struct SlotClient {
    std::size_t slot;
    std::int32_t pid;
    PidState state;
    bool queue;  // its queue exists
};

// A run's counts, as status::Tally holds them.
struct Counts {
    std::size_t fixed_removed = 0;
    bool table_removed = false;
    bool requester_removed = false;
    std::size_t queues_removed = 0;
    std::size_t slots_freed = 0;
    std::size_t queues_stranded = 0;
    std::size_t refused = 0;
    std::size_t unknown = 0;
};

struct PredictionCase {
    const char *name;
    Who who;
    std::vector<SlotClient> clients;
    ipc_access::Perm table = {0, 0, 0, 0, 0666};
    std::vector<daemon_ipc::Kind> unlisted = {};
    Counts by_default;
    Counts destructive;
    status::Action table_by_default = status::Action::keep;
    status::Action table_destructive = status::Action::remove;
};

void PrintTo(const PredictionCase &c, std::ostream *out) { *out << c.name; }

// The inventory of a namespace that holds the process table alone, with
// the clients named, as take_inventory would record it.
status::Inventory &inventory_of(const PredictionCase &c) {
    static status::Inventory inventory;
    status::begin_inventory(inventory, {});
    fill_caller(inventory.caller, c.who);
    inventory.keys_known = true;
    inventory.queue_base = 0x16000000 + daemon_ipc::kClientQueueProject;
    for (bool &listed : inventory.listed) listed = true;
    for (const daemon_ipc::Kind kind : c.unlisted) inventory.listed[static_cast<int>(kind)] = false;
    for (status::ResourceState &state : inventory.resources) {
        state.key_known = true;
        state.key = 0x16000000 + state.resource->project;
        state.present = state.resource == &daemon_ipc::kProcessTable;
    }
    status::ResourceState &table = status::state_of(inventory, daemon_ipc::kProcessTable);
    table.id = 1;
    table.perm = c.table;
    table.size = daemon_ipc::kTableBytes;
    table.attached = 0;
    inventory.table = status::Table::read;
    inventory.daemon_running = Answer::no;
    inventory.client_count = c.clients.size();
    for (std::int32_t &slot : inventory.slots) slot = 0;
    for (std::size_t n = 0; n < c.clients.size(); ++n) {
        const SlotClient &given = c.clients[n];
        status::ClientState &client = inventory.clients[n];
        client = {};
        client.slot = given.slot;
        client.pid = given.pid;
        client.state = given.state;
        client.queue_key = 0x7f000000 + given.pid;
        client.queue_id = given.queue ? 100 + given.pid : -1;
        client.queue_perm = {0, 0, 0, 0, 0666};
        client.same_pid_before = status::kNoClient;
        for (std::size_t before = 0; before < n; ++before)
            if (c.clients[before].pid == given.pid) client.same_pid_before = before;
        inventory.slots[given.slot] = given.pid;
    }
    return inventory;
}

void expect_tally(const status::Tally &tally, const Counts &expected) {
    EXPECT_EQ(tally.fixed_removed, expected.fixed_removed);
    EXPECT_EQ(tally.table_removed, expected.table_removed);
    EXPECT_EQ(tally.requester_removed, expected.requester_removed);
    EXPECT_EQ(tally.queues_removed, expected.queues_removed);
    EXPECT_EQ(tally.slots_freed, expected.slots_freed);
    EXPECT_EQ(tally.queues_stranded, expected.queues_stranded);
    EXPECT_EQ(tally.refused, expected.refused);
    EXPECT_EQ(tally.unknown, expected.unknown);
}

class Prediction : public ::testing::TestWithParam<PredictionCase> {};

TEST_P(Prediction, CountsWhatTheRunWouldDo) {
    const PredictionCase &c = GetParam();
    status::Inventory &inventory = inventory_of(c);
    status::predict(inventory);
    {
        SCOPED_TRACE("default run");
        expect_tally(inventory.by_default, c.by_default);
    }
    {
        SCOPED_TRACE("-d run");
        expect_tally(inventory.destructive, c.destructive);
    }
    const status::ResourceState &table = status::state_of(inventory, daemon_ipc::kProcessTable);
    EXPECT_EQ(table.by_default, c.table_by_default);
    EXPECT_EQ(table.destructive, c.table_destructive);
}

const Who kRoot{.ipc_owner = Answer::yes, .sys_admin = Answer::yes};
constexpr status::Action kRemove = status::Action::remove;
constexpr status::Action kKeep = status::Action::keep;
constexpr status::Action kRefused = status::Action::refused;
constexpr status::Action kUnknown = status::Action::unknown;

INSTANTIATE_TEST_SUITE_P(
    Predictions, Prediction,
    ::testing::Values(
        PredictionCase{"GoneClientsQueueRemovedAndSlotFreed",
                       kRoot,
                       {{1, 500, PidState::gone, true}, {2, 600, PidState::live, true}},
                       {},
                       {},
                       {.queues_removed = 1, .slots_freed = 1},
                       {.table_removed = true, .queues_removed = 1, .slots_freed = 1}},
        // Two slots lead to one queue that cannot be listed: one outcome
        // unknown, not two.
        PredictionCase{"OneUnknownQueueMetTwiceIsOneUnknown",
                       kRoot,
                       {{1, 500, PidState::gone, false}, {2, 500, PidState::gone, false}},
                       {},
                       {daemon_ipc::Kind::queue},
                       {.slots_freed = 2, .unknown = 1},
                       {.table_removed = true, .slots_freed = 2, .unknown = 2},
                       kKeep,
                       kRemove},
        // A -d run looks the table up and is refused: the table it meant to
        // remove is refused, and no client is swept. A default run keeps it.
        PredictionCase{"RefusedAttach",
                       {.euid = kUser, .groups = {kUser}},
                       {{1, 500, PidState::gone, true}},
                       {0, 0, 0, 0, 0600},
                       {},
                       {},
                       {.refused = 1},
                       kKeep,
                       kRefused},
        // Read-only for others: a run's read-write lookup is refused.
        PredictionCase{"TableReadableByOthersIsKeptForThem",
                       {.euid = kShownUnmapped, .groups = {kShownUnmapped}},
                       {{1, 500, PidState::live, true}},
                       {0, 0, 0, 0, 0644},
                       {},
                       {},
                       {.refused = 1},
                       kKeep,
                       kRefused},
        // The semaphores cannot be listed: each of the two is an unknown
        // outcome of every run.
        PredictionCase{"MaskedSemaphoreListIsTwoUnknowns",
                       kRoot,
                       {},
                       {},
                       {daemon_ipc::Kind::semaphore},
                       {.unknown = 2},
                       {.table_removed = true, .unknown = 2}},
        // Whether the caller may attach the table is unknown: the sweep and
        // -d's outcome with it.
        PredictionCase{"AttachUnknown",
                       {.euid = kUser, .groups = {kUser}, .ipc_owner = Answer::unknown},
                       {{1, 500, PidState::gone, true}},
                       {0, 0, 0, 0, 0600},
                       {},
                       {.unknown = 1},
                       {.unknown = 2},
                       kKeep,
                       kUnknown}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// zizirive-status against zizirive on random hostile namespaces: for each
// caller, many cases from printed seeds, each a random table (repeated
// pids, live and gone clients with and without queues, pid 47, the values
// whose queue key is 0 or -1, pids that may not be inspected or that the
// kernel answers oddly about) and random owners, creators and modes. The
// report is taken, then the run is made in a random mode by the same
// caller, and every object, slot and count must be as predicted.
//
// ZIZIRIVE_SEED=N replays the cases from seed N on; ZIZIRIVE_CASES=N sets
// how many cases each caller gets.
#include <cstdlib>
#include <random>
#include <set>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "expected.h"
#include "json.h"
#include "prediction.h"
#include "sandbox.h"

namespace {

using expected::text;
using sandbox::Caller;

// Pids the fault library answers for: three that may not be inspected,
// two with errnos that say nothing certain.
constexpr std::int32_t kNoAccess[] = {40001, 40002, 40003};
constexpr std::int32_t kOdd[] = {40004, 40005};
// Pid 47: its queue key is the requester queue's.
constexpr std::int32_t kRequesterPid = 47;
const std::vector<std::string> kFaults = {"ZIZIRIVE_FAULT_GETPGID=40001:1,40002:1,40003:1,40004:22,40005:2"};

constexpr mode_t kModes[] = {0666, 0666, 0644, 0600, 0660, 0606, 0640, 0000, 0622};
constexpr uid_t kIds[] = {0, 1000, 65534};

unsigned setting(const char *name, unsigned fallback) {
    const char *value = std::getenv(name);
    return value != nullptr ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

class Random {
  public:
    explicit Random(unsigned seed) : engine_(seed) {}
    bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
    }
    template <typename T, std::size_t N>
    T pick(const T (&values)[N]) {
        return values[static_cast<std::size_t>(between(0, N - 1))];
    }

  private:
    std::mt19937 engine_;
};

// Makes an object as a process of effective uid creator, then gives it an
// owner, group and mode as IPC_SET would.
void make_object(Random &random, clientd::Kind kind, key_t key, std::size_t bytes) {
    const uid_t creator = random.pick(kIds);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (setresgid(creator, creator, 0) != 0 || setresuid(creator, creator, 0) != 0) _exit(1);
        constexpr int kFlags = IPC_CREAT | IPC_EXCL | 0600;
        int id = -1;
        switch (kind) {
        case clientd::Kind::semaphore: id = semget(key, 1, kFlags); break;
        case clientd::Kind::shmem: id = shmget(key, bytes, kFlags); break;
        case clientd::Kind::queue: id = msgget(key, kFlags); break;
        }
        _exit(id == -1 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "making an object as uid " << creator;
    ASSERT_NO_FATAL_FAILURE(sandbox::set_owner(kind, key, random.pick(kIds), random.pick(kIds), random.pick(kModes)));
}

struct Case {
    bool destructive;
    std::vector<std::int32_t> slots;
};

// A random namespace: objects, owners, modes and slots.
Case make_case(Random &random, const std::vector<std::int32_t> &live) {
    Case made{random.chance(0.5), {}};
    for (const clientd::Resource &resource : clientd::kFixedResources)
        if (random.chance(0.6)) make_object(random, resource.kind, clientd::resource_key(resource), 4096);
    if (random.chance(0.4)) make_object(random, clientd::Kind::queue, clientd::resource_key(clientd::kRequesterQueue), 0);
    const bool table = random.chance(0.85);
    const std::size_t bytes = random.chance(0.05) ? clientd::kTableBytes / 2 : clientd::kTableBytes;
    if (table) make_object(random, clientd::Kind::shmem, clientd::resource_key(clientd::kProcessTable), bytes);

    // Slot values, and the pids whose queue is made.
    std::vector<std::int32_t> values;
    const auto occupied = random.between(0, 14);
    for (std::int64_t n = 0; n < occupied; ++n) {
        std::int32_t value = 0;
        switch (random.between(0, 8)) {
        case 0: value = live[static_cast<std::size_t>(random.between(0, static_cast<std::int64_t>(live.size()) - 1))]; break;
        case 1: value = kRequesterPid; break;
        case 2: value = clientd::pid_of_queue_key(random.chance(0.5) ? IPC_PRIVATE : static_cast<key_t>(-1)); break;
        case 3: value = random.pick(kNoAccess); break;
        case 4: value = random.pick(kOdd); break;
        case 5:
            if (!values.empty()) {
                value = values[static_cast<std::size_t>(random.between(0, static_cast<std::int64_t>(values.size()) - 1))];
                break;
            }
            [[fallthrough]];
        default: value = static_cast<std::int32_t>(random.between(20000, 39000)); break;  // gone
        }
        values.push_back(value);
    }
    std::set<std::int32_t> queued;
    for (const std::int32_t value : values) {
        if (value == kRequesterPid || queued.count(value) != 0 || !random.chance(0.7)) continue;
        const key_t key = clientd::client_queue_key(value);
        queued.insert(value);
        // A queue under a reserved key is another program's.
        if (key == IPC_PRIVATE) continue;
        make_object(random, clientd::Kind::queue, key, 0);
        if (random.chance(0.3)) sandbox::make_queue(key, 1);
    }
    if (random.chance(0.3))  // stranded
        make_object(random, clientd::Kind::queue, clientd::client_queue_key(static_cast<std::int32_t>(random.between(10000, 19000))), 0);
    if (random.chance(0.2)) msgget(IPC_PRIVATE, IPC_CREAT | 0600);

    if (table) {
        made.slots.assign(clientd::kTableSlots, 0);
        for (const std::int32_t value : values)
            made.slots[static_cast<std::size_t>(random.between(0, clientd::kTableSlots - 1))] = value;
        clientd::write_slots(made.slots);
    }
    return made;
}

class StatusProperty : public sandbox::Test, public ::testing::WithParamInterface<Caller> {};

TEST_P(StatusProperty, ReportPredictsTheRun) {
    const Caller caller = GetParam();
    if (const std::string why = sandbox::why_no_caller(caller); !why.empty()) GTEST_SKIP() << why;
    const unsigned first = setting("ZIZIRIVE_SEED", 20261212) + 100000U * static_cast<unsigned>(caller);
    const unsigned cases = setting("ZIZIRIVE_CASES", 75);
    std::printf("%s: seeds %u to %u (replay one with ZIZIRIVE_SEED and ZIZIRIVE_CASES=1)\n",
                sandbox::caller_name(caller), first, first + cases - 1);
    // Live clients: the namespace's init and two sleepers, children of this
    // test in its pid namespace, which report their own pids.
    std::vector<std::int32_t> live = {1};
    ASSERT_NO_THROW(live.push_back(sandbox::make_crash_inside({.table = false, .clients = {clientd::Client::live}}).live[0]));
    ASSERT_NO_THROW(live.push_back(sandbox::make_crash_inside({.table = false, .clients = {clientd::Client::live}}).live[0]));
    sandbox::remove_all_objects();

    std::size_t compared = 0;
    for (unsigned seed = first; seed < first + cases; ++seed) {
        SCOPED_TRACE(text("seed %u", seed));
        sandbox::remove_all_objects();
        Random random(seed);
        Case made;
        ASSERT_NO_THROW(made = make_case(random, live));
        const sandbox::State untouched = sandbox::capture();

        const sandbox::Result status = sandbox::run_zizirive(
            {.args = {"--json"}, .program = sandbox::Program::status, .caller = caller, .env = kFaults});
        const sandbox::State after_status = sandbox::capture();
        ASSERT_EQ(after_status.objects, untouched.objects) << "zizirive-status changed an object";
        ASSERT_EQ(after_status.slots, untouched.slots) << "zizirive-status wrote a slot";
        json::Value report;
        ASSERT_NO_THROW(report = json::parse(status.out)) << status.out << status.err;
        EXPECT_EQ(report["exit_status"].number, status.status);
        EXPECT_EQ(report["complete"].boolean, status.err.empty())
            << "what leaves the report incomplete, and only that, is said on standard error: " << status.err;
        if (status.status != 2) {
            EXPECT_EQ(report["would_clean"].boolean, status.status == 1);
        }
        EXPECT_EQ(report["default_run"]["unknown"].number, 0) << "every outcome is known to this caller";

        const sandbox::RunOptions options{.args = {made.destructive ? "-d" : "-v"}, .caller = caller, .env = kFaults};
        const prediction::TableView view(options);
        const prediction::Snapshot before = prediction::snapshot(view);
        const sandbox::Result run = sandbox::run_zizirive(options);
        ASSERT_EQ(run.status, 0) << run.err;
        prediction::expect_run_matches(report, before, prediction::snapshot(view), made.destructive);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "the report:\n" << status.out << "the run:\n" << run.out;
            break;
        }
        ++compared;
    }
    EXPECT_EQ(compared, cases);
}

INSTANTIATE_TEST_SUITE_P(Callers, StatusProperty, ::testing::ValuesIn(sandbox::kCallers),
                         [](const ::testing::TestParamInfo<Caller> &info) { return sandbox::caller_name(info.param); });

}  // namespace

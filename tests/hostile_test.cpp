// Hostile process tables: slots filled at random, from a fixed seed, with
// values that no pid can have, gone and live processes, pid 47 and
// repeats. The invariants must hold on every run.
#include <algorithm>
#include <climits>
#include <random>
#include <set>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "sandbox.h"

namespace {

using clientd::Client;
using clientd::Kind;
using clientd::Object;

struct HostileCase {
    const char *name;
    unsigned seed;
    bool destructive;
};

void PrintTo(const HostileCase &c, std::ostream *out) { *out << c.name << " (seed " << c.seed << ")"; }

class HostileTable : public sandbox::Test, public ::testing::WithParamInterface<HostileCase> {};

constexpr std::int32_t kPidMaxLimit = 4194304;  // every pid is below it
constexpr std::size_t kLiveClients = 5;
constexpr std::size_t kGoneClients = 20;

// Objects that no key of the anchor leads to; every run must leave them.
std::vector<Object> make_foreign_objects() {
    EXPECT_NE(msgget(IPC_PRIVATE, IPC_CREAT | 0666), -1);
    EXPECT_NE(semget(0x12345678, 1, IPC_CREAT | 0666), -1);
    EXPECT_NE(shmget(0x0badf00d, 64, IPC_CREAT | 0666), -1);
    std::vector<Object> foreign;
    for (const Object &object : clientd::list_objects())
        if (object.key == IPC_PRIVATE || object.key == 0x12345678 || object.key == 0x0badf00d)
            foreign.push_back(object);
    EXPECT_EQ(foreign.size(), 3U);
    return foreign;
}

TEST_P(HostileTable, KeepsItsInvariants) {
    const HostileCase &c = GetParam();
    std::printf("seed %u\n", c.seed);
    std::mt19937 random(c.seed);
    auto pick = [&random](std::int64_t low, std::int64_t high) {
        return static_cast<std::int32_t>(std::uniform_int_distribution<std::int64_t>(low, high)(random));
    };

    clientd::Scenario scenario{.resources = {clientd::kLaunchWait, clientd::kRequesterWait, clientd::kStatsFileMap,
                                             clientd::kSrvrStatsFileMap, clientd::kRequesterQueue}};
    scenario.clients.assign(kGoneClients, Client::gone);
    scenario.clients.insert(scenario.clients.end(), kLiveClients, Client::live);
    clientd::Crash crash;
    ASSERT_NO_THROW(crash = sandbox::make_crash_inside(scenario));
    const std::vector<Object> foreign = make_foreign_objects();

    // Values that name no process: each gets a queue under its key when
    // the draw says so, as if a client of that pid had owned one (or as a
    // table writer would put one where no pid's key leads). A value that no
    // pid can have is no client: its slot and that queue stay.
    std::set<std::int32_t> gone(crash.gone.begin(), crash.gone.end());
    std::set<std::int32_t> no_pid;
    auto gone_value = [&]() -> std::int32_t {
        switch (pick(0, 6)) {
        case 0: return pick(INT_MIN + 1, -1);
        case 1: return INT_MIN;
        case 2: return INT_MAX;
        case 3: return pick(kPidMaxLimit, INT_MAX);
        case 4: return 47;
        default: return crash.gone[static_cast<std::size_t>(pick(0, kGoneClients - 1))];
        }
    };

    std::vector<std::int32_t> slots(clientd::kTableSlots, 0);
    std::set<std::int32_t> live(crash.live.begin(), crash.live.end());
    live.insert(1);  // the namespace's init
    sandbox::State before;
    const sandbox::Result run = sandbox::run_zizirive(
        {.args = {c.destructive ? "-d" : "-v"}, .before_start = [&](std::int32_t parent) {
             live.insert(parent);  // the tool's own parent
             const std::vector<std::int32_t> live_pids(live.begin(), live.end());
             const auto last_live = static_cast<std::int64_t>(live_pids.size()) - 1;
             for (std::int32_t &slot : slots) {
                 const int draw = pick(0, 9);
                 if (draw < 4) continue;  // a free slot
                 if (draw < 6) {
                     slot = live_pids[static_cast<std::size_t>(pick(0, last_live))];
                 } else {
                     slot = gone_value();
                     (slot > 0 && slot < kPidMaxLimit ? gone : no_pid).insert(slot);
                     if (pick(0, 1) == 1) msgget(clientd::client_queue_key(slot), IPC_CREAT | 0666);
                 }
             }
             ASSERT_NO_THROW(clientd::write_slots(slots));
             before = sandbox::capture();
         }});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const sandbox::State after = sandbox::capture();
    sandbox::expect_nothing_created(before, after);

    // What went is exactly: the four fixed resources, the queues of gone
    // values (the requester queue's key aside), and in destructive mode the
    // table and the requester queue.
    std::set<std::pair<Kind, key_t>> may_go;
    for (const clientd::Resource &resource : clientd::kFixedResources)
        may_go.emplace(resource.kind, clientd::resource_key(resource));
    const key_t requester = clientd::resource_key(clientd::kRequesterQueue);
    std::set<std::pair<Kind, key_t>> must_go = may_go;
    for (const std::int32_t value : gone) {
        const key_t key = clientd::client_queue_key(value);
        if (key != requester) must_go.emplace(Kind::queue, key);
    }
    may_go.insert(must_go.begin(), must_go.end());
    if (c.destructive) {
        may_go.emplace(Kind::shmem, clientd::resource_key(clientd::kProcessTable));
        may_go.emplace(Kind::queue, requester);
    }
    for (const Object &object : before.objects) {
        const bool went = std::find(after.objects.begin(), after.objects.end(), object) == after.objects.end();
        const std::pair<Kind, key_t> what{object.kind, object.key};
        if (went) {
            EXPECT_EQ(may_go.count(what), 1U) << "removed an object it must keep: key " << std::hex << object.key;
        } else {
            EXPECT_EQ(must_go.count(what), 0U) << "left an object it must remove: key " << std::hex << object.key;
        }
    }
    for (const Object &object : foreign) {
        EXPECT_NE(std::find(after.objects.begin(), after.objects.end(), object), after.objects.end());
    }
    for (const std::int32_t pid : crash.live) EXPECT_TRUE(sandbox::queue_exists(pid)) << "live pid " << pid;
    EXPECT_EQ(sandbox::exists(clientd::kProcessTable), !c.destructive);
    EXPECT_EQ(sandbox::exists(clientd::kRequesterQueue), !c.destructive);

    if (!c.destructive) {
        ASSERT_TRUE(after.slots.has_value());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const std::int32_t kept = live.count(slots[i]) + no_pid.count(slots[i]) != 0 ? slots[i] : 0;
            EXPECT_EQ((*after.slots)[i], kept) << "slot " << i << " held " << slots[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, HostileTable,
    ::testing::Values(HostileCase{"Seed1Default", 1, false}, HostileCase{"Seed2Default", 2, false},
                      HostileCase{"Seed3Default", 3, false}, HostileCase{"Seed4Default", 4, false},
                      HostileCase{"Seed5Default", 5, false}, HostileCase{"Seed6Default", 6, false},
                      HostileCase{"Seed7Destructive", 7, true}, HostileCase{"Seed8Destructive", 8, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

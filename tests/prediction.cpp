/*
 * Compares a zizirive run with what its report predicted. TableView finds the process table
 * segment and sizes it. For a run whose caller reads root's maps, it forks a holder child in the
 * run's pid namespace that keeps the segment attached and sends one copy of its slots over a pipe
 * for each request byte; for any other run, slots() attaches only while it reads. snapshot() pairs
 * the listed IPC objects with those slots and drops the view's own attach of a removed table.
 * expect_run_matches walks the report's resources, clients and stranded queues against a before
 * and an after snapshot, gathering the objects allowed to go so that any other disappearance or
 * any new object fails.
 */
#include "prediction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace prediction {
namespace {

// Any name other than "semaphore" or "segment" is taken as a queue.
clientd::Kind kind_of(const std::string &kind) {
    if (kind == "semaphore") return clientd::Kind::semaphore;
    if (kind == "segment") return clientd::Kind::shmem;
    return clientd::Kind::queue;
}

// Returns the first match in list order, or nullptr; since many objects share key 0, a key-0
// lookup names only one of them.
const clientd::Object *find(const std::vector<clientd::Object> &objects, clientd::Kind kind, key_t key) {
    for (const clientd::Object &object : objects)
        if (object.kind == kind && object.key == key) return &object;
    return nullptr;
}

bool has(const std::vector<clientd::Object> &objects, clientd::Kind kind, key_t key) {
    return find(objects, kind, key) != nullptr;
}

// Still there: same kind, key and id (many objects share key 0).
bool survives(const clientd::Object &object, const std::vector<clientd::Object> &after) {
    // The id must match too, so a queue removed and made again under the same key counts as gone.
    return std::any_of(after.begin(), after.end(), [&](const clientd::Object &now) {
        return now.kind == object.kind && now.key == object.key && now.id == object.id;
    });
}

// An object by kind and id, in the set of those allowed to go.
long tag(clientd::Kind kind, int id) { return static_cast<long>(kind) * 1000000L + id; }

// A boolean count reads as 1 or 0; anything else is taken as its number.
std::size_t count(const json::Value &tally, const char *name) {
    const json::Value &value = tally[name];
    if (value.type == json::Value::Type::boolean) return value.boolean ? 1 : 0;
    return static_cast<std::size_t>(value.number);
}

}  // namespace

namespace {
// Whether a run of these options reads the maps of a root process: its
// effective ids are root's, in the machine's user namespace.
bool reads_roots_maps(const sandbox::RunOptions &run) {
    // Root callers qualify only when neither setpriv nor a user namespace changes their effective
    // ids.
    return (run.caller == sandbox::Caller::root || run.caller == sandbox::Caller::root_without_caps) &&
           run.setpriv.empty() && run.user_namespace.empty();
}

// The table's slots, through an attach of the caller's that lasts while
// they are read.
std::optional<std::vector<std::int32_t>> read_slots(int id, std::size_t count) {
    // The attach lasts only for the copy: a failed attach gives nothing, and the detach right
    // after keeps the table from being held between reads.
    const void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) return std::nullopt;
    const auto *slots = static_cast<const std::int32_t *>(at);
    std::vector<std::int32_t> read(slots, slots + count);
    shmdt(at);
    return read;
}
}  // namespace

TableView::TableView(const sandbox::RunOptions &run) {
    // Without a table, or when IPC_STAT fails, id_ stays -1 and slots() returns nothing.
    const std::optional<int> id =
        clientd::find_object(clientd::Kind::shmem, clientd::resource_key(clientd::kProcessTable));
    if (!id) return;
    shmid_ds info{};
    if (shmctl(*id, IPC_STAT, &info) == -1) return;
    id_ = *id;
    // The slot count is capped by kTableBytes: a 64-byte segment smaller than that gives 64 / 4 =
    // 16 slots.
    count_ = std::min<std::size_t>(info.shm_segsz, clientd::kTableBytes) / sizeof(std::int32_t);
    // Other callers stop here with holder_ -1, so every slots() call makes a fresh attach by id.
    if (!reads_roots_maps(run)) return;
    int ask[2];
    int answer[2];
    if (pipe2(ask, O_CLOEXEC) != 0) return;
    // If the second pipe fails, the first one's ends are closed and the view stays without a
    // holder.
    if (pipe2(answer, O_CLOEXEC) != 0) {
        close(ask[0]);
        close(ask[1]);
        return;
    }
    // setns for children changes where this process's next child is born:
    // it is set back right after the fork. A run in a new namespace of its
    // own ("new") cannot have it there: it has the sandbox's.
    const bool elsewhere = !run.pid_namespace.empty() && run.pid_namespace != "new";
    // own is kept to set the namespace for children back; there is opened only for a named
    // namespace other than "new".
    const int own = open("/proc/self/ns/pid_for_children", O_RDONLY | O_CLOEXEC);
    const int there = elsewhere ? open(run.pid_namespace.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (there != -1) setns(there, CLONE_NEWPID);
    // The fork must fall between the two setns calls, so that only the holder is born in the run's
    // namespace.
    const pid_t holder = fork();
    if (holder == 0) {
        // The holder is killed when the test process dies, so no attach outlives it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ask[1]);  // the end of the asking, once the view is gone, is its end
        close(answer[0]);
        // The attach is made by id, so the holder keeps the same segment even after a -d run
        // removes its key.
        const void *at = shmat(*id, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void *>(-1)) _exit(1);
        const std::size_t bytes = count_ * sizeof(std::int32_t);
        // Each request byte yields one whole copy of count_ slots. The loop ends when the read
        // gets end of file, once the view closes ask_, or fails; a short write exits with status
        // 1.
        for (char request = 0; read(ask[0], &request, 1) == 1;)
            if (write(answer[1], at, bytes) != static_cast<ssize_t>(bytes)) _exit(1);
        _exit(0);
    }
    // there is valid only when setns was tried, so the parent's later children are born in its own
    // namespace again.
    if (there != -1) {
        setns(own, CLONE_NEWPID);
        close(there);
    }
    if (own != -1) close(own);
    // The parent closes the child's ends, so that end of file can reach each side.
    close(ask[0]);
    close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
    holder_ = holder;
    // Attached once it answers: from here on, every run sees the holder.
    if (holder == -1 || !slots()) id_ = -1;
}

// ask_ must be closed before the wait: its end of file is what lets the holder leave its loop, and
// waiting first would block.
TableView::~TableView() {
    if (ask_ != -1) close(ask_);
    if (answer_ != -1) close(answer_);
    if (holder_ > 0) waitpid(holder_, nullptr, 0);
}

std::optional<std::vector<std::int32_t>> TableView::slots() const {
    if (id_ == -1 && holder_ <= 0) return std::nullopt;
    // Without a holder the slots come from a fresh attach by id.
    if (holder_ == -1) return read_slots(id_, count_);
    const char request = 1;
    if (write(ask_, &request, 1) != 1) return std::nullopt;
    std::vector<std::int32_t> slots(count_);
    auto *into = reinterpret_cast<char *>(slots.data());
    std::size_t got = 0;
    // A pipe may deliver the copy in pieces, so reads repeat until count_ * 4 bytes arrive; end of
    // file or an error, as when the holder has exited, gives nothing.
    while (got < count_ * sizeof(std::int32_t)) {
        const ssize_t n = read(answer_, into + got, count_ * sizeof(std::int32_t) - got);
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return slots;
}

Snapshot snapshot(const TableView &view) {
    Snapshot shot{clientd::list_objects(), view.slots()};
    // Our own attach keeps a removed table alive under key 0: it is gone.
    std::erase_if(shot.objects, [&](const clientd::Object &object) {
        // Only the segment with the view's own id under IPC_PRIVATE is dropped; other key-0
        // segments stay.
        return object.kind == clientd::Kind::shmem && object.key == IPC_PRIVATE && object.id == view.id();
    });
    return shot;
}

void expect_run_matches(const json::Value &report, const Snapshot &before, const Snapshot &after,
                        bool destructive) {
    const char *mode = destructive ? "destructive" : "default";
    const json::Value &tally = report[destructive ? "destructive_run" : "default_run"];
    SCOPED_TRACE(std::string("prediction of a ") + mode + " run");
    std::set<long> may_go;  // ids of the queues and resources reported removed

    std::size_t fixed_removed = 0;
    std::size_t table_removed = 0;
    std::size_t requester_removed = 0;
    for (const json::Value &resource : report["resources"].array) {
        // Resources reported without a key are not compared.
        if (resource["key"].is_null()) continue;
        const std::string &name = resource["name"].string;
        const std::string &action = resource[mode].string;
        const clientd::Kind kind = kind_of(resource["kind"].string);
        const auto key = static_cast<key_t>(resource["key"].number);
        const clientd::Object *was = find(before.objects, kind, key);
        // An unknown outcome is not checked, but the object it names may disappear.
        if (action == "unknown") {
            if (was != nullptr) may_go.insert(tag(kind, was->id));
            continue;
        }
        // Every known action except "absent" says the object existed before the run.
        EXPECT_EQ(was != nullptr, action != "absent") << name << ": reported " << action;
        if (was == nullptr) continue;
        const bool gone = !survives(*was, after.objects);
        // gone must match "remove" exactly: a removal that did not happen fails, and so does a
        // kept object that vanished.
        EXPECT_EQ(gone, action == "remove") << name << ": reported " << action;
        if (action == "remove") may_go.insert(tag(kind, was->id));
        if (!gone) continue;
        // Only objects that really went are counted, in three buckets by resource name.
        if (name == "process table")
            ++table_removed;
        else if (name == "requester queue")
            ++requester_removed;
        else
            ++fixed_removed;
    }
    // The summary is compared only when it reports no unknown outcome.
    if (count(tally, "unknown") == 0) {
        EXPECT_EQ(fixed_removed, count(tally, "fixed_removed"));
        EXPECT_EQ(table_removed, count(tally, "table_removed"));
        EXPECT_EQ(requester_removed, count(tally, "requester_removed"));
    }

    // Slots, and the client queues in the order the sweep meets them.
    std::size_t slots_freed = 0;
    std::set<key_t> removed_queues;
    std::set<key_t> stranded_by_run;
    // Slot checks need slots on both sides; a table that was removed and not held has none after.
    const bool have_slots = before.slots.has_value() && after.slots.has_value();
    if (have_slots && report["sweep_reached"].type == json::Value::Type::boolean && !report["sweep_reached"].boolean) {
        EXPECT_EQ(*after.slots, *before.slots) << "the report says no client is swept";
    }
    for (const json::Value &client : report["clients"].array) {
        const auto slot = static_cast<std::size_t>(client["slot"].number);
        const std::string &action = client["action"].string;
        const auto key = static_cast<key_t>(client["queue"]["key"].number);
        SCOPED_TRACE("slot " + std::to_string(slot) + ", pid " + std::to_string(client["pid"].number) + ": " + action);
        const clientd::Object *queue = find(before.objects, clientd::Kind::queue, key);
        if (action == "unknown") {
            if (queue != nullptr) may_go.insert(tag(clientd::Kind::queue, queue->id));
            continue;
        }
        if (have_slots) {
            // A kept slot keeps its value; every other known action must leave it 0.
            EXPECT_EQ((*after.slots)[slot], action == "keep" ? (*before.slots)[slot] : 0);
        }
        if (client["queue"]["id"].is_null()) continue;
        EXPECT_NE(queue, nullptr) << "a queue was reported that was not there";
        if (queue == nullptr) continue;
        const bool gone = !survives(*queue, after.objects);
        const json::Value &obstacle = client["obstacle"];
        // A removed queue must be gone. An obstacle with an errno means a failed attempt, so the
        // queue stays and counts as stranded. An obstacle without one allows either outcome.
        // Otherwise the queue must stay, unless a free-slot's key was removed by an earlier client
        // in report order.
        if (action == "remove-queue") {
            EXPECT_TRUE(gone) << "the queue was reported removed";
            removed_queues.insert(key);
            may_go.insert(tag(clientd::Kind::queue, queue->id));
        } else if (!obstacle.is_null() && !obstacle["errno"].is_null()) {
            EXPECT_FALSE(gone) << "the queue was reported left in place";
            stranded_by_run.insert(key);
        } else if (!obstacle.is_null()) {
            may_go.insert(tag(clientd::Kind::queue, queue->id));
        } else if (action != "free-slot" || removed_queues.count(key) == 0) {
            EXPECT_FALSE(gone) << "the queue was reported left alone";
        }
    }
    // The counts hold when every outcome is known.
    if (count(tally, "unknown") == 0) {
        // Slots before {12, 0, 7} and after {12, 0, 0} give slots_freed 1: the slot must be
        // nonzero before and 0 after.
        if (have_slots)
            for (std::size_t slot = 0; slot < before.slots->size(); ++slot)
                if ((*before.slots)[slot] != 0 && (*after.slots)[slot] == 0) ++slots_freed;
        if (have_slots) {
            EXPECT_EQ(slots_freed, count(tally, "slots_freed"));
        }
        // The sets count distinct keys, so two clients sharing a queue key count once.
        EXPECT_EQ(removed_queues.size(), count(tally, "queues_removed"));
        EXPECT_EQ(stranded_by_run.size(), count(tally, "queues_stranded"));
    }

    for (const json::Value &queue : report["stranded_queues"].array)
        EXPECT_TRUE(has(after.objects, clientd::Kind::queue, static_cast<key_t>(queue["key"].number)))
            << "a run reached the stranded queue of pid " << queue["pid"].number;

    // Nothing made, nothing removed that was not reported.
    for (const clientd::Object &object : after.objects)
        EXPECT_NE(std::find_if(before.objects.begin(), before.objects.end(),
                               [&](const clientd::Object &was) { return was.kind == object.kind && was.id == object.id; }),
                  before.objects.end())
            << "an object was made: key " << std::hex << object.key;
    // Matching here is by kind and id through tag, as in the check above, so a key-0 object is
    // told apart from its neighbours.
    for (const clientd::Object &object : before.objects)
        if (!survives(object, after.objects)) {
            EXPECT_EQ(may_go.count(tag(object.kind, object.id)), 1U)
                << "an object was removed that the report did not say: key " << std::hex << object.key;
        }
}

}  // namespace prediction

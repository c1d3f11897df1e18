#include "prediction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sys/shm.h>

namespace prediction {
namespace {

clientd::Kind kind_of(const std::string &kind) {
    if (kind == "semaphore") return clientd::Kind::semaphore;
    if (kind == "segment") return clientd::Kind::shmem;
    return clientd::Kind::queue;
}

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
    return std::any_of(after.begin(), after.end(), [&](const clientd::Object &now) {
        return now.kind == object.kind && now.key == object.key && now.id == object.id;
    });
}

// An object by kind and id, in the set of those allowed to go.
long tag(clientd::Kind kind, int id) { return static_cast<long>(kind) * 1000000L + id; }

std::size_t count(const json::Value &tally, const char *name) {
    const json::Value &value = tally[name];
    if (value.type == json::Value::Type::boolean) return value.boolean ? 1 : 0;
    return static_cast<std::size_t>(value.number);
}

}  // namespace

TableView::TableView() {
    const std::optional<int> id =
        clientd::find_object(clientd::Kind::shmem, clientd::resource_key(clientd::kProcessTable));
    if (!id) return;
    shmid_ds info{};
    if (shmctl(*id, IPC_STAT, &info) == -1) return;
    const void *at = shmat(*id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) return;
    id_ = *id;
    at_ = static_cast<const std::int32_t *>(at);
    count_ = std::min<std::size_t>(info.shm_segsz, clientd::kTableBytes) / sizeof(std::int32_t);
}

TableView::~TableView() {
    if (at_ != nullptr) shmdt(at_);
}

std::optional<std::vector<std::int32_t>> TableView::slots() const {
    if (at_ == nullptr) return std::nullopt;
    return std::vector<std::int32_t>(at_, at_ + count_);
}

Snapshot snapshot(const TableView &view) {
    Snapshot shot{clientd::list_objects(), view.slots()};
    // Our own attach keeps a removed table alive under key 0: it is gone.
    std::erase_if(shot.objects, [&](const clientd::Object &object) {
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
        if (resource["key"].is_null()) continue;
        const std::string &name = resource["name"].string;
        const std::string &action = resource[mode].string;
        const clientd::Kind kind = kind_of(resource["kind"].string);
        const auto key = static_cast<key_t>(resource["key"].number);
        const clientd::Object *was = find(before.objects, kind, key);
        if (action == "unknown") {
            if (was != nullptr) may_go.insert(tag(kind, was->id));
            continue;
        }
        EXPECT_EQ(was != nullptr, action != "absent") << name << ": reported " << action;
        if (was == nullptr) continue;
        const bool gone = !survives(*was, after.objects);
        EXPECT_EQ(gone, action == "remove") << name << ": reported " << action;
        if (action == "remove") may_go.insert(tag(kind, was->id));
        if (!gone) continue;
        if (name == "process table")
            ++table_removed;
        else if (name == "requester queue")
            ++requester_removed;
        else
            ++fixed_removed;
    }
    if (count(tally, "unknown") == 0) {
        EXPECT_EQ(fixed_removed, count(tally, "fixed_removed"));
        EXPECT_EQ(table_removed, count(tally, "table_removed"));
        EXPECT_EQ(requester_removed, count(tally, "requester_removed"));
    }

    // Slots, and the client queues in the order the sweep meets them.
    std::size_t slots_freed = 0;
    std::set<key_t> removed_queues;
    std::set<key_t> stranded_by_run;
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
            EXPECT_EQ((*after.slots)[slot], action == "keep" ? (*before.slots)[slot] : 0);
        }
        if (client["queue"]["id"].is_null()) continue;
        EXPECT_NE(queue, nullptr) << "a queue was reported that was not there";
        if (queue == nullptr) continue;
        const bool gone = !survives(*queue, after.objects);
        const json::Value &obstacle = client["obstacle"];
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
        if (have_slots)
            for (std::size_t slot = 0; slot < before.slots->size(); ++slot)
                if ((*before.slots)[slot] != 0 && (*after.slots)[slot] == 0) ++slots_freed;
        if (have_slots) {
            EXPECT_EQ(slots_freed, count(tally, "slots_freed"));
        }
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
    for (const clientd::Object &object : before.objects)
        if (!survives(object, after.objects)) {
            EXPECT_EQ(may_go.count(tag(object.kind, object.id)), 1U)
                << "an object was removed that the report did not say: key " << std::hex << object.key;
        }
}

}  // namespace prediction

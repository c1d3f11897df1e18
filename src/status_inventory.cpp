/*
 * Builds a read-only picture of the daemon's System V objects and of what a run would do to them.
 * It derives each resource's key with ftok from the anchor path, then scans the three
 * /proc/sysvipc lists to find them, keeping every message queue in a sorted list. It copies the
 * process table's slots through a read-only attach, judges each occupied slot's pid and looks for
 * stranded queues. Last, it predicts a default and a destructive run. take_inventory must run
 * before tally; find_objects and read_table fill the shared g_queues and g_slots, which
 * judge_clients and find_stranded then read.
 */
#include "status_inventory.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <type_traits>
#include <unistd.h>

namespace status {
namespace {

using daemon_ipc::Kind;
using daemon_ipc::PidState;
using daemon_ipc::Resource;

// take_inventory clears the whole Inventory with one memset, which is only sound for a trivially
// copyable type.
static_assert(std::is_trivially_copyable_v<Inventory>);

// The order fixes each resource's index in Inventory::resources: the process table must stay fifth
// and the requester queue sixth, to match kTableIndex and kRequesterIndex.
constexpr const Resource *kInventory[] = {&daemon_ipc::kLaunchWait,    &daemon_ipc::kRequesterWait,
                                          &daemon_ipc::kStatsFileMap,  &daemon_ipc::kSrvrStatsFileMap,
                                          &daemon_ipc::kProcessTable,  &daemon_ipc::kRequesterQueue};
static_assert(std::size(kInventory) == std::extent_v<decltype(Inventory::resources)>);
constexpr std::size_t kTableIndex = 4;
constexpr std::size_t kRequesterIndex = 5;

// One row of /proc/sysvipc/{sem,shm,msg}, which list every object of the
// reader's IPC namespace whatever its permissions.
struct Row {
    key_t key;
    int id;
    unsigned perms;
    // The unit depends on the list: the semaphore count of a set, the bytes of a segment, the
    // messages waiting in a queue.
    unsigned long size;  // semaphores, bytes or messages
    long creator;        // segments: creator pid in our pid namespace, 0 if not in it
    // parse_row sets this and creator to -1 first, so rows of semaphores and queues keep -1 here.
    long attached;       // segments only
    uid_t owner;
};

const char *sysvipc_path(Kind kind) {
    switch (kind) {
    case Kind::semaphore: return "/proc/sysvipc/sem";
    case Kind::segment: return "/proc/sysvipc/shm";
    case Kind::queue: return "/proc/sysvipc/msg";
    }
    return "";
}

// Reads the next blank-separated number of a row; false when there is none.
bool next_field(const char *&at, int base, long long &value) {
    char *end = nullptr;
    errno = 0;
    value = std::strtoll(at, &end, base);
    if (end == at || errno != 0) return false;
    at = end;
    return true;
}

// The columns of each list, in order; -1 marks a column that is skipped.
enum Column { key, id, perms, size, creator, attached, owner, skip = -1 };

// Each table maps the row's numbers in order to a field. For a segment, the fifth number is the
// creator, the sixth is skipped, the seventh is the attach count and the eighth is the owner. The
// third number is read in octal, so "600" gives 0600. A row with fewer numbers than its table
// lists is rejected.
bool parse_row(Kind kind, const char *line, Row &row) {
    static constexpr int kSemColumns[] = {key, id, perms, size, owner};
    static constexpr int kShmColumns[] = {key, id, perms, size, creator, skip, attached, owner};
    static constexpr int kMsgColumns[] = {key, id, perms, skip, size, skip, skip, owner};
    const int *columns = kind == Kind::semaphore ? kSemColumns : kind == Kind::segment ? kShmColumns : kMsgColumns;
    const std::size_t count = kind == Kind::semaphore ? std::size(kSemColumns)
                              : kind == Kind::segment ? std::size(kShmColumns)
                                                      : std::size(kMsgColumns);
    row.creator = -1;
    row.attached = -1;
    const char *at = line;
    for (std::size_t n = 0; n < count; ++n) {
        long long value = 0;
        if (!next_field(at, columns[n] == perms ? 8 : 10, value)) return false;
        switch (columns[n]) {
        case key: row.key = static_cast<key_t>(value); break;
        case id: row.id = static_cast<int>(value); break;
        case perms: row.perms = static_cast<unsigned>(value); break;
        case size: row.size = static_cast<unsigned long>(value); break;
        case creator: row.creator = static_cast<long>(value); break;
        case attached: row.attached = static_cast<long>(value); break;
        case owner: row.owner = static_cast<uid_t>(value); break;
        default: break;
        }
    }
    return true;
}

// Calls each(row) for every object of kind; false when the list cannot be read.
template <typename Each>
bool scan(Kind kind, Each &&each) {
    // The "e" mode opens the list close-on-exec.
    std::FILE *file = std::fopen(sysvipc_path(kind), "re");
    if (file == nullptr) return false;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // The first line of each list is its column header.
        if (header) {
            header = false;
            continue;
        }
        Row row{};
        // A row that does not parse is skipped silently; only a read error makes scan return
        // false.
        if (parse_row(kind, line, row)) each(row);
    }
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// Every message queue, sorted by key, for the clients' and the stranded
// queues' lookups by key.
constexpr std::size_t kMaxQueues = 32768;
// Static storage because it holds up to 32768 rows. Queues beyond that are only counted, in
// dropped.
struct QueueList {
    Row rows[kMaxQueues];
    std::size_t count;
    std::size_t dropped;
};
QueueList g_queues;

// The binary search is only correct after find_objects has sorted rows by key. When keys repeat,
// the first row with that key is found.
const Row *find_queue(key_t key) {
    const Row *end = g_queues.rows + g_queues.count;
    const Row *found = std::lower_bound(static_cast<const Row *>(g_queues.rows), end, key, [](const Row &row, key_t k) { return row.key < k; });
    return found != end && found->key == key ? found : nullptr;
}

[[gnu::format(printf, 2, 0)]] void say_v(char (&text)[kTextBytes], const char *format, va_list args) {
    std::vsnprintf(text, sizeof text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
}

[[gnu::format(printf, 2, 3)]] void say(char (&text)[kTextBytes], const char *format, ...) {
    va_list args;
    va_start(args, format);
    say_v(text, format, args);
    va_end(args);
}

// Up to kMaxWarnings; the rest are dropped.
[[gnu::format(printf, 2, 3)]] void warn(Inventory &inventory, const char *format, ...) {
    // Once the list is full, further warnings are dropped, so warning_count never exceeds
    // kMaxWarnings.
    if (inventory.warning_count == kMaxWarnings) return;
    va_list args;
    va_start(args, format);
    say_v(inventory.warnings[inventory.warning_count++], format, args);
    va_end(args);
}

// Only the permission bits are kept: perms 01600 gives mode 0600.
void fill(ResourceState &state, const Row &row) {
    state.present = true;
    state.id = row.id;
    state.owner = row.owner;
    state.mode = row.perms & 0777U;
    state.size = row.size;
    state.attached = row.attached;
}

// Finds the six resources, and reads every queue. False when a list of
// /proc/sysvipc cannot be read; says which in inventory.failure.
bool find_objects(Inventory &inventory, Row &table_row) {
    // Semaphores and segments are matched against the known keys here. Every queue is kept
    // instead, because clients' and stranded queues are looked up later. When two lists fail,
    // inventory.failure holds only the later reason.
    bool ok = true;
    for (const Kind kind : {Kind::semaphore, Kind::segment}) {
        const bool read = scan(kind, [&](const Row &row) {
            for (ResourceState &state : inventory.resources) {
                // A resource whose key could not be derived never matches.
                if (state.resource->kind != kind || !state.key_known || state.key != row.key) continue;
                fill(state, row);
                if (state.resource == &daemon_ipc::kProcessTable) table_row = row;
            }
        });
        if (!read) {
            say(inventory.failure, "cannot read %s: %s", sysvipc_path(kind), std::strerror(errno));
            ok = false;
        }
    }
    g_queues.count = 0;
    g_queues.dropped = 0;
    const bool read = scan(Kind::queue, [](const Row &row) {
        if (g_queues.count == kMaxQueues)
            ++g_queues.dropped;
        else
            g_queues.rows[g_queues.count++] = row;
    });
    if (!read) {
        say(inventory.failure, "cannot read %s: %s", sysvipc_path(Kind::queue), std::strerror(errno));
        ok = false;
    }
    // The sort must come before any find_queue call, including the requester lookup just below.
    std::sort(g_queues.rows, g_queues.rows + g_queues.count, [](const Row &a, const Row &b) { return a.key < b.key; });
    if (g_queues.dropped != 0)
        warn(inventory, "%zu message queues beyond the first %zu were not examined", g_queues.dropped, kMaxQueues);
    ResourceState &requester = inventory.resources[kRequesterIndex];
    if (requester.key_known)
        if (const Row *row = find_queue(requester.key)) fill(requester, *row);
    return ok;
}

// Reads the slots through a read-only attach, detached at once. A table
// that a run could not look up (smaller than the layout) is not read.
std::int32_t g_slots[daemon_ipc::kTableSlots];

bool read_table(Inventory &inventory, const ResourceState &table) {
    if (table.size < daemon_ipc::kTableBytes) {
        warn(inventory,
             "the process table is %lu bytes, not %zu: a run refuses it and examines no client; its slots are unknown",
             table.size, daemon_ipc::kTableBytes);
        return false;
    }
    // The table is detached as soon as its slots are copied, so this inspection does not stay
    // among the table's attachers.
    const void *at = shmat(table.id, nullptr, SHM_RDONLY);
    if (reinterpret_cast<std::intptr_t>(at) == -1) {
        warn(inventory, "the process table cannot be read (%s): its slots are unknown", std::strerror(errno));
        return false;
    }
    std::memcpy(g_slots, at, sizeof g_slots);
    shmdt(at);
    return true;
}

// take_inventory calls this before read_table attaches, so any attach counted here belongs to
// other processes.
void warn_about_table(Inventory &inventory, const ResourceState &table, const Row &row) {
    if (table.attached > 0)
        warn(inventory,
             "the process table is attached by %ld other process%s: the Client daemon or a client may still be "
             "running; -d would make it terminate",
             table.attached, table.attached == 1 ? "" : "es");
    if (row.creator == 0)
        warn(inventory,
             "the process table's creator is not visible from this pid namespace: run in the Client daemon's "
             "namespaces (e.g. with nsenter), or live clients look gone");
}

// As the sweep judges and treats each occupied slot.
void judge_clients(Inventory &inventory, key_t base) {
    // Each nonzero slot becomes one client. A gone pid with a queue gets remove_queue, a gone pid
    // without one gets free_slot, and any other pid is kept. A pid that cannot be inspected sets
    // vetoed, which predict turns into keeping the table and the requester queue in destructive
    // mode.
    const key_t requester = inventory.resources[kRequesterIndex].key;
    for (std::size_t slot = 0; slot < daemon_ipc::kTableSlots; ++slot) {
        const std::int32_t pid = g_slots[slot];
        if (pid == 0) continue;
        ClientState &client = inventory.clients[inventory.client_count++];
        const daemon_ipc::PidJudgement judged = daemon_ipc::judge_pid(pid);
        client.slot = slot;
        client.pid = pid;
        client.state = judged.state;
        client.err = judged.err;
        client.key_known = true;
        client.queue_key = pid == daemon_ipc::kRequesterPid ? requester : daemon_ipc::client_queue_key(base, pid);
        // -1 means no queue was found for this client; it is tested when choosing the action
        // below.
        client.queue_id = -1;
        // Pid 47's queue is the requester queue and a reserved key names
        // no queue of its own: a run looks neither up.
        if (pid != daemon_ipc::kRequesterPid && !daemon_ipc::reserved_key(client.queue_key)) {
            if (const Row *row = find_queue(client.queue_key)) {
                client.queue_id = row->id;
                client.messages = row->size;
            }
        }
        if (judged.state == PidState::gone)
            client.action = client.queue_id != -1 ? ClientAction::remove_queue : ClientAction::free_slot;
        else
            client.action = ClientAction::keep;
        if (judged.state == PidState::no_access) {
            inventory.vetoed = true;
            warn(inventory,
                 "pid %d (slot %zu) cannot be inspected (errno %d): it may still run, and it vetoes -d, which then "
                 "keeps the process table and the requester queue",
                 pid, slot, judged.err);
        }
    }
}

// Linear search over the clients, done once per candidate queue in find_stranded.
bool in_a_slot(const Inventory &inventory, std::int32_t pid) {
    for (std::size_t n = 0; n < inventory.client_count; ++n)
        if (inventory.clients[n].pid == pid) return true;
    return false;
}

// Falls back to the largest allowed value when the file is missing, unreadable, or holds a number
// that is not positive or is too large. A larger limit only lets more decoded pids through.
std::int32_t read_pid_max() {
    constexpr long long kLargest = 4194304;  // the most the kernel allows
    long long value = kLargest;
    if (std::FILE *file = std::fopen("/proc/sys/kernel/pid_max", "re")) {
        char line[32] = "";
        const char *at = line;
        if (std::fgets(line, sizeof line, file) == nullptr || !next_field(at, 10, value) || value <= 0 ||
            value > kLargest)
            value = kLargest;
        std::fclose(file);
    }
    return static_cast<std::int32_t>(value);
}

// Queues whose key decodes to a gone pid that no slot holds: no run can
// reach them. A foreign queue may decode to a plausible pid by chance.
void find_stranded(Inventory &inventory, key_t base) {
    const std::int32_t pid_max = read_pid_max();
    for (std::size_t n = 0; n < g_queues.count; ++n) {
        const Row &queue = g_queues.rows[n];
        if (daemon_ipc::reserved_key(queue.key) || queue.key == inventory.resources[kRequesterIndex].key) continue;
        const std::int32_t pid = daemon_ipc::client_pid_of_key(base, queue.key);
        if (pid <= 0 || pid > pid_max || pid == daemon_ipc::kRequesterPid || in_a_slot(inventory, pid)) continue;
        if (daemon_ipc::judge_pid(pid).state != PidState::gone) continue;
        if (inventory.stranded_count == kMaxStranded) {
            warn(inventory, "more than %zu stranded queues: only the first are listed", kMaxStranded);
            return;
        }
        inventory.stranded[inventory.stranded_count++] = {queue.id, queue.key, pid, queue.size};
    }
}

// What the two modes do to each resource, as the run sequence goes.
void predict(Inventory &inventory) {
    for (ResourceState &state : inventory.resources) {
        if (!state.present) {
            state.by_default = state.destructive = Action::absent;
            continue;
        }
        const bool fixed = &state != &inventory.resources[kTableIndex] && &state != &inventory.resources[kRequesterIndex];
        state.by_default = fixed ? Action::remove : Action::keep;
        state.destructive = fixed || !inventory.vetoed ? Action::remove : Action::keep;
    }
    // The table phase is reached only once the table was attached.
    ResourceState &table = inventory.resources[kTableIndex];
    if (table.present && inventory.table != Table::read) table.destructive = Action::keep;
}

bool anything_to_do(const Inventory &inventory) {
    const Tally counts = tally(inventory);
    // queues_removed is not added here because every remove_queue client is already counted in
    // slots_freed.
    return counts.fixed_removed + counts.slots_freed + inventory.stranded_count != 0;
}

}  // namespace

bool take_inventory(Inventory &inventory) {
    // Zeroing resets every count, flag and text left over from an earlier call.
    std::memset(&inventory, 0, sizeof inventory);
    const key_t base = ftok(daemon_ipc::kAnchorPath, daemon_ipc::kClientQueueProject);
    if (base == -1) {
        say(inventory.anchor_error, "cannot use %s: %s", daemon_ipc::kAnchorPath, std::strerror(errno));
        warn(inventory, "%s: no key can be derived, so no resource of the daemon can be found", inventory.anchor_error);
    }
    for (std::size_t n = 0; n < std::size(kInventory); ++n) {
        ResourceState &state = inventory.resources[n];
        state.resource = kInventory[n];
        state.id = -1;
        state.attached = -1;
        // When the anchor fails, every key becomes -1 and key_known false, so find_objects matches
        // nothing.
        state.key = base == -1 ? -1 : ftok(daemon_ipc::kAnchorPath, state.resource->project);
        state.key_known = state.key != -1;
    }
    Row table_row{};
    const bool listed = find_objects(inventory, table_row);
    if (!listed) warn(inventory, "%s", inventory.failure);

    const ResourceState &table = inventory.resources[kTableIndex];
    // The table stays unreadable unless read_table succeeds.
    inventory.table = table.present ? Table::unreadable : Table::absent;
    if (table.present) {
        warn_about_table(inventory, table, table_row);
        if (read_table(inventory, table)) inventory.table = Table::read;
    }
    if (inventory.table == Table::read) judge_clients(inventory, base);
    // Decoding a queue's key needs the base key, and calling a queue stranded needs complete
    // lists; an unreadable table means the slots are unknown.
    if (base != -1 && listed) {
        if (inventory.table == Table::unreadable)
            warn(inventory, "no queue is called stranded: the slots that lead a run to the queues are unknown");
        else
            find_stranded(inventory, base);
    }
    predict(inventory);
    if (geteuid() != 0)
        warn(inventory, "not running as root: a run by this user may be refused where this report says remove");
    // would_clean is true when a default run removes a fixed resource, frees a slot or leaves a
    // stranded queue.
    inventory.would_clean = anything_to_do(inventory);
    // True only when the keys were derived and all three lists were read; a table that could not
    // be read does not make this false.
    return base != -1 && listed;
}

Tally tally(const Inventory &inventory) {
    Tally counts{};
    for (std::size_t n = 0; n < std::size(kInventory); ++n) {
        const ResourceState &state = inventory.resources[n];
        // fixed_removed counts every resource a default run removes.
        if (state.by_default == Action::remove) ++counts.fixed_removed;
        // The two flags record only what destructive mode removes beyond a default run.
        if (state.by_default != Action::remove && state.destructive == Action::remove) {
            if (n == kTableIndex) counts.table_removed_by_d = true;
            if (n == kRequesterIndex) counts.requester_removed_by_d = true;
        }
    }
    for (std::size_t n = 0; n < inventory.client_count; ++n) {
        const ClientAction action = inventory.clients[n].action;
        if (action == ClientAction::remove_queue) ++counts.queues_removed;
        // Both remove_queue and free_slot free the client's slot.
        if (action != ClientAction::keep) ++counts.slots_freed;
    }
    return counts;
}

}  // namespace status

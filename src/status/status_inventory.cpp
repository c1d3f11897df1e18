#include "status_inventory.h"

#include "proc_text.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>

namespace status {
namespace {

[[gnu::format(printf, 2, 0)]] void say_v(char (&text)[kTextBytes], const char *format, va_list args) {
    std::vsnprintf(text, sizeof text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
}

using daemon_ipc::Kind;
using daemon_ipc::Resource;

static_assert(std::is_trivially_copyable_v<Inventory> && std::is_standard_layout_v<Inventory>);

// The columns read from /proc/sysvipc, found by their names in the list's
// first line: a list without the kernel's header is not trusted.
// clang-format off: a line per kind of column
enum Column {
    c_key,
    c_id,
    c_size,
    c_cpid,
    c_nattch,  // what the object is (segments: creator and attaches)
    c_perms,
    c_uid,
    c_gid,
    c_cuid,
    c_cgid,  // who may use and remove it
    c_bytes,
    c_lspid,
    c_lrpid,
    c_ctime,  // queues: how it was used
    kColumns
};
// clang-format on

struct ListFormat {
    Kind kind;
    const char *path;
    const char *names[kColumns];  // nullptr: not in this list
};

// What the kernel can write in each column (a row with anything else is
// not the kernel's, and is not read): a key's 32 bits, printed signed (or
// unsigned, read alike); ids and pids, non-negative ints; owners and
// groups, 32-bit ids; the mode word, 16 bits; counts, sizes and times,
// non-negative, as large as a word can be read.
struct Range {
    long long least;
    long long most;
};
// clang-format off: in the columns' order, a line per kind as above
constexpr Range kRangeOf[kColumns] = {
    {INT_MIN, UINT32_MAX}, {0, INT_MAX},    {0, LLONG_MAX},  {0, INT_MAX},
    {0, LLONG_MAX},  // key id size cpid nattch
    {0, 0177777},          {0, UINT32_MAX}, {0, UINT32_MAX}, {0, UINT32_MAX},
    {0, UINT32_MAX},                                                          // perms uid gid cuid cgid
    {0, LLONG_MAX},        {0, INT_MAX},    {0, INT_MAX},    {0, LLONG_MAX},  // cbytes lspid lrpid ctime
};
// clang-format on

bool in_range(int column, long long value) { return value >= kRangeOf[column].least && value <= kRangeOf[column].most; }

constexpr ListFormat kLists[] = {
    {Kind::semaphore,
     "/proc/sysvipc/sem",
     {"key", "semid", "nsems", nullptr, nullptr, "perms", "uid", "gid", "cuid", "cgid"}},
    {Kind::segment,
     "/proc/sysvipc/shm",
     {"key", "shmid", "size", "cpid", "nattch", "perms", "uid", "gid", "cuid", "cgid"}},
    {Kind::queue,
     "/proc/sysvipc/msg",
     {"key", "msqid", "qnum", nullptr, nullptr, "perms", "uid", "gid", "cuid", "cgid", "cbytes", "lspid", "lrpid",
      "ctime"}},
};

const ListFormat &list_of(Kind kind) {
    return *std::find_if(std::begin(kLists), std::end(kLists),
                         [kind](const ListFormat &list) { return list.kind == kind; });
}

// One row: every object of the reader's IPC namespace is listed, whatever
// its permissions.
struct Row {
    key_t key;
    int id;
    ipc_access::Perm perm;
    unsigned long long size;  // semaphores, bytes or messages: a segment may pass 4 GiB on a 32-bit machine
    long creator;             // segments: creator pid in our pid namespace, 0 if not in it
    long attached;            // segments only
    QueueEvidence queue;      // queues only
};

constexpr std::size_t kMaxFields = 32;

// Where a list's columns are, found in its header.
struct Layout {
    int index_of[kColumns];     // each column's word; -1: not in this list
    int column_at[kMaxFields];  // each word's column; -1: not read
    int words;                  // a row has at least as many, through the last column read
};

// False when a column is missing.
bool read_header(const ListFormat &list, const char *line, const char *end, Layout &layout) {
    proc_text::Word words[kMaxFields];
    const std::size_t count = proc_text::split(line, end, words);
    std::fill(std::begin(layout.column_at), std::end(layout.column_at), -1);
    layout.words = 0;
    for (int column = 0; column < kColumns; ++column) {
        layout.index_of[column] = -1;
        if (list.names[column] == nullptr) continue;
        const std::size_t length = std::strlen(list.names[column]);
        for (std::size_t n = 0; n < count; ++n)
            if (static_cast<std::size_t>(words[n].end - words[n].begin) == length &&
                std::memcmp(words[n].begin, list.names[column], length) == 0)
                layout.index_of[column] = static_cast<int>(n);
        const int index = layout.index_of[column];
        if (index == -1) return false;
        layout.column_at[index] = column;
        layout.words = std::max(layout.words, index + 1);
    }
    return true;
}

Row to_row(const Layout &layout, const long long (&values)[kColumns]) {
    Row row{};
    row.key = static_cast<key_t>(values[c_key]);
    row.id = static_cast<int>(values[c_id]);
    row.perm = {static_cast<uid_t>(values[c_uid]), static_cast<gid_t>(values[c_gid]),
                static_cast<uid_t>(values[c_cuid]), static_cast<gid_t>(values[c_cgid]),
                static_cast<unsigned>(values[c_perms]) & 0777U};
    row.size = static_cast<unsigned long long>(values[c_size]);
    row.creator = layout.index_of[c_cpid] == -1 ? -1 : static_cast<long>(values[c_cpid]);
    row.attached = layout.index_of[c_nattch] == -1 ? -1 : static_cast<long>(values[c_nattch]);
    row.queue = {static_cast<unsigned long long>(values[c_bytes]), static_cast<long>(values[c_lspid]),
                 static_cast<long>(values[c_lrpid]), static_cast<long long>(values[c_ctime])};
    return row;
}

// A row of a list: its key is read at once, its other columns only when
// asked for: most rows of a busy namespace are other programs' objects,
// passed right after their key.
class ListRow {
  public:
    ListRow(const char *begin, const char *end, const Layout &layout) : begin_(begin), end_(end), layout_(layout) {
        const char *at = begin;
        long long value = 0;
        key_read_ = proc_text::skip_words(at, end, layout.index_of[c_key]) &&
                    proc_text::take_number<10>(at, end, value) && in_range(c_key, value);
        key_ = static_cast<key_t>(value);
    }

    bool key_read() const { return key_read_; }
    key_t key() const { return key_; }

    // The row's columns into row; false when one cannot be read.
    bool columns(Row &row) {
        long long values[kColumns] = {};
        const char *at = begin_;
        for (int index = 0; index < layout_.words && !failed_; ++index) {
            const int column = layout_.column_at[index];
            if (!proc_text::skip_words(at, end_, 0)) {
                failed_ = true;
            } else if (column == -1) {
                at = proc_text::skip_word(at, end_);
            } else {
                failed_ = !(column == c_perms ? proc_text::take_number<8>(at, end_, values[column])
                                              : proc_text::take_number<10>(at, end_, values[column])) ||
                          !in_range(column, values[column]);
            }
        }
        if (!failed_) row = to_row(layout_, values);
        return !failed_;
    }
    bool failed() const { return failed_; }

  private:
    const char *begin_;
    const char *end_;
    const Layout &layout_;
    bool key_read_;
    key_t key_;
    bool failed_ = false;
};

// Calls each(row) with a ListRow for every object of kind. Returns nullptr,
// or why the list cannot be read (then some objects may be missing).
template <typename Each>
const char *scan(Kind kind, Each &&each, const char *path = nullptr) {
    const ListFormat &list = list_of(kind);
    static char buffer[4096];  // a page: the kernel hands out no more rows per read
    proc_text::LineReader reader(path != nullptr ? path : list.path, buffer, sizeof buffer);
    if (reader.open_error() != 0) return std::strerror(reader.open_error());
    const char *why = nullptr;
    const char *begin = nullptr;
    const char *end = nullptr;
    Layout layout{};
    if (!reader.next(begin, end) || !read_header(list, begin, end, layout)) {
        why = "it does not begin with the kernel's header";
    } else {
        while (reader.next(begin, end)) {
            ListRow row(begin, end, layout);
            if (row.key_read()) each(row);
            if (!row.key_read() || row.failed()) why = "a row cannot be read";
        }
    }
    if (reader.why() != nullptr) why = reader.why();
    return why;
}

void fill(ResourceState &state, const Row &row) {
    state.present = true;
    state.id = row.id;
    state.perm = row.perm;
    state.size = row.size;
    state.attached = row.attached;
}

void note_unreadable(Inventory &inventory, Kind kind, const char *why) {
    const std::size_t used = std::strlen(inventory.failure);
    std::snprintf(inventory.failure + used, sizeof inventory.failure - used, "%scannot read %s (%s)",
                  used == 0 ? "" : "; ", list_of(kind).path, why);
}

// Finds the semaphores and segments among the six.
void find_fixed_objects(Inventory &inventory, Row &table_row) {
    for (const Kind kind : {Kind::semaphore, Kind::segment}) {
        const char *why = scan(kind, [&](ListRow &listed_row) {
            for (ResourceState &state : inventory.resources) {
                if (state.resource->kind != kind || !state.key_known || state.key != listed_row.key()) continue;
                Row row{};
                if (!listed_row.columns(row)) return;
                fill(state, row);
                if (state.resource == &daemon_ipc::kProcessTable) table_row = row;
            }
        });
        inventory.listed[static_cast<int>(kind)] = why == nullptr;
        if (why != nullptr) note_unreadable(inventory, kind, why);
    }
}

// The slots, read through a read-only attach, detached at once. A table
// that a run refuses (smaller than the layout) is not read.
Table read_table(Inventory &inventory, const ResourceState &table) {
    if (!presence_known(inventory, table)) return Table::unlisted;
    if (!table.present) return Table::absent;
    if (!run_rules::lookup_accepts_size(daemon_ipc::kProcessTable, table.size)) {
        warn(inventory, Warning::table_short,
             "the process table is %llu bytes, not %zu: a run refuses it and examines no client; its slots are "
             "not read",
             table.size, daemon_ipc::kTableBytes);
        return Table::short_table;
    }
    const void *at = shmat(table.id, nullptr, SHM_RDONLY);
    if (reinterpret_cast<std::intptr_t>(at) == -1) {
        warn(inventory, Warning::table_unreadable, "the process table cannot be read (%s): its slots are unknown",
             std::strerror(errno));
        return Table::unreadable;
    }
    std::memcpy(inventory.slots, at, sizeof inventory.slots);
    shmdt(at);
    return Table::read;
}

// Where the clients of a table whose pids are not this namespace's can be
// judged: in the namespace of a process seen alive there (by the caller's
// number for it: under --target the number is the target's, so it is not
// given); by a table made where nothing here can see, only where its maker
// runs; once it has ended, by hand (BY HAND). Never the namespace the
// report is taken in.
const char *where_to_judge(const Inventory &inventory) {
    static char where[240];
    const daemon_ipc::TableVerdict &verdict = inventory.verdict;
    const std::int32_t there = daemon_ipc::process_to_judge_from(verdict);
    if (there != 0 && inventory.namespaces.target == 0)
        std::snprintf(where, sizeof where,
                      "judge them in its pid namespace: zizirive-status --target %d, nsenter --target %d --ipc "
                      "--pid zizirive -v",
                      there, there);
    else if (there != 0)
        std::snprintf(where, sizeof where,
                      "judge them in that process's pid namespace, below the target's; once the daemon and its "
                      "clients have ended, see BY HAND");
    else if (verdict.creator_pid == 0)
        std::snprintf(where, sizeof where,
                      "it was made where nothing here can see: where its maker still runs, judge them in its pid "
                      "namespace; where that has ended (PrivatePIDs=yes: see %s in zizirive(1)), see BY HAND",
                      daemon_ipc::kUnitWord);
    else
        std::snprintf(where, sizeof where,
                      "judge them where every holder can be seen (the Client daemon's pid namespace, as root); once "
                      "the daemon and its clients have ended, see BY HAND");
    return where;
}

void warn_about_table(Inventory &inventory, const ResourceState &table) {
    if (table.attached > 0)
        warn(inventory, Warning::table_attached,
             "the process table is attached by %ld other process%s: the Client daemon or a client may still be "
             "running; -d would make it terminate",
             table.attached, table.attached == 1 ? "" : "es");
    const daemon_ipc::TableVerdict &verdict = inventory.verdict;
    switch (verdict.creator.pids) {
    case daemon_ipc::PidNamespace::own:
    case daemon_ipc::PidNamespace::ended: break;
    case daemon_ipc::PidNamespace::other:
        warn(inventory, Warning::creator_hidden,
             "the process table was made in another pid namespace (its creator shows as pid %ld): its pids are "
             "not judged, as a run from here judges none, and -d is vetoed; %s",
             verdict.creator_pid, where_to_judge(inventory));
        break;
    case daemon_ipc::PidNamespace::unknown:
        warn(inventory, Warning::creator_hidden,
             "whether the process table's creator (pid %ld) is of this pid namespace cannot be told: its pids "
             "are not judged, as a run from here judges none, and -d is vetoed",
             verdict.creator_pid);
        break;
    }
    const daemon_ipc::TableHolders &holders = verdict.holders;
    if (verdict.creator.pids == daemon_ipc::PidNamespace::own) switch (holders.holders) {
        case daemon_ipc::Holders::none:
        case daemon_ipc::Holders::own: break;
        case daemon_ipc::Holders::other:
            warn(inventory, Warning::holders,
                 "the process table is held attached by pid %d of another pid namespace, whatever its creator "
                 "shows: its pids are not judged, as a run from here judges none, and -d is vetoed; %s",
                 holders.other_pid, where_to_judge(inventory));
            break;
        case daemon_ipc::Holders::unseen:
            // Refused to this caller, so is every attach of the table: the
            // table's own warning says so.
            if (holders.attaches == -1 && (holders.err == EACCES || holders.err == EPERM)) break;
            if (holders.attaches == -1)
                warn(inventory, Warning::holders,
                     "who holds the process table attached cannot be read (%s): its pids are not judged, as a run "
                     "from here judges none, and -d is vetoed",
                     std::strerror(holders.err));
            else
                warn(inventory, Warning::holders,
                     "not every process attached to the process table (%ld) is seen from here: one may be of "
                     "another pid namespace, so its pids are not judged, as a run from here judges none, and -d "
                     "is vetoed; %s",
                     holders.attaches, where_to_judge(inventory));
            break;
        }
    switch (verdict.word.word) {
    case daemon_ipc::Word::not_given: break;
    case daemon_ipc::Word::acted_on:
        warn(inventory, Warning::unit_word,
             "%s=yes: the process table's pid namespaces ended with this unit, so every client is gone",
             daemon_ipc::kUnitWord);
        break;
    case daemon_ipc::Word::not_acted_on:
        warn(inventory, Warning::unit_word, "%s is not acted on: %s", daemon_ipc::kUnitWord, verdict.word.why);
        break;
    }
}

// The last client (in slot order) of each pid, as its index + 1 (0: none),
// by a hash of the pid with open addressing; the others of the pid follow
// same_pid_before. It is asked for every queue of the namespace, mostly
// other programs': the JSON report of 1000 clients beside 1000 other
// queues takes 6.53 M instructions, 18.5 M with a search of the clients
// (callgrind).
static_assert(kPidBuckets >= 2 * daemon_ipc::kTableSlots && (kPidBuckets & (kPidBuckets - 1)) == 0);
std::uint16_t g_last_of_pid[kPidBuckets];

// Where pid's last client is, or goes.
std::size_t bucket_of(const Inventory &inventory, std::int32_t pid) {
    std::size_t bucket = first_bucket_of(pid);
    while (g_last_of_pid[bucket] != 0 && inventory.clients[g_last_of_pid[bucket] - 1].pid != pid)
        bucket = (bucket + 1) & (kPidBuckets - 1);
    return bucket;
}

// The last client whose pid is pid, or kNoClient.
std::size_t last_client_of(const Inventory &inventory, std::int32_t pid) {
    const std::size_t last = g_last_of_pid[bucket_of(inventory, pid)];
    return last == 0 ? kNoClient : last - 1;
}

// The kernel's verdict on pid as the run will get it: this command's own
// pid is gone by then (the run is another process), whatever getpgid says
// of it now.
daemon_ipc::PidJudgement judge_as_the_run(std::int32_t pid, daemon_ipc::PidNamespace pids) {
    if (pids == daemon_ipc::PidNamespace::own && pid == static_cast<std::int32_t>(getpid()))
        return {daemon_ipc::PidState::gone, ESRCH};
    return daemon_ipc::judge_pid(pid, pids);
}

void judge_clients(Inventory &inventory, key_t base) {
    std::fill(std::begin(g_last_of_pid), std::end(g_last_of_pid), std::uint16_t{0});
    for (std::size_t slot = 0; slot < daemon_ipc::kTableSlots; ++slot) {
        const std::int32_t pid = inventory.slots[slot];
        if (pid == 0) continue;
        const std::size_t index = inventory.client_count++;
        ClientState &client = inventory.clients[index] = ClientState{};
        const daemon_ipc::PidJudgement judged = judge_as_the_run(pid, inventory.pids);
        client.slot = slot;
        client.pid = pid;
        client.state = judged.state;
        client.err = judged.err;
        if (judged.state == daemon_ipc::PidState::not_a_pid)
            warn(inventory, Warning::not_a_pid,
                 "slot %zu holds %d, which cannot be a pid (pids are 1 to %d): it is no client, and a run leaves "
                 "it and looks nothing up for it",
                 slot, pid, daemon_ipc::kPidMaxLimit - 1);
        client.queue_id = -1;
        client.queue_key = daemon_ipc::client_queue_key(base, pid);
        std::uint16_t &last = g_last_of_pid[bucket_of(inventory, pid)];
        client.same_pid_before = last == 0 ? kNoClient : last - 1U;
        last = static_cast<std::uint16_t>(index + 1);
    }
}

// sum += more, or false with sum at its largest when the sum does not fit.
bool add_saturating(unsigned long long &sum, unsigned long long more) {
    if (!__builtin_add_overflow(sum, more, &sum)) return true;
    sum = ULLONG_MAX;
    return false;
}

// Every queue: the requester queue, the queues of the slots' pids, and the
// stranded ones, whose key decodes to a gone pid that no slot holds, so
// that no run can reach them. A foreign queue may decode to a plausible
// pid by chance.
void find_queues(Inventory &inventory, key_t base, bool slots_known) {
    ResourceState &requester = state_of(inventory, daemon_ipc::kRequesterQueue);
    bool saturated = false;
    const char *why = scan(Kind::queue, [&](ListRow &listed_row) {
        const key_t key = listed_row.key();
        if (requester.key_known && key == requester.key) {
            if (Row row{}; listed_row.columns(row)) fill(requester, row);
            return;
        }
        if (daemon_ipc::reserved_key(key)) return;
        const std::int32_t pid = daemon_ipc::client_pid_of_key(base, key);
        const std::size_t last = last_client_of(inventory, pid);
        const bool stranded = last == kNoClient && slots_known && daemon_ipc::can_be_pid(pid) &&
                              pid != daemon_ipc::kRequesterPid &&
                              judge_as_the_run(pid, inventory.pids).state == daemon_ipc::PidState::gone;
        if (last == kNoClient && !stranded) return;
        Row row{};
        if (!listed_row.columns(row)) return;
        for (std::size_t n = last; n != kNoClient; n = inventory.clients[n].same_pid_before) {
            ClientState &client = inventory.clients[n];
            client.queue_id = row.id;
            client.messages = row.size;
            client.queue_perm = row.perm;
        }
        if (!stranded) return;
        if (inventory.stranded_count < kMaxStranded)
            inventory.stranded[inventory.stranded_count++] = {row.id, key, pid, row.size, row.perm.uid, row.queue};
        ++inventory.stranded_total;
        if (!add_saturating(inventory.stranded_messages, row.size)) saturated = true;
        if (!add_saturating(inventory.stranded_bytes, row.queue.bytes)) saturated = true;
    });
    if (saturated)
        warn(inventory, Warning::saturated,
             "the stranded queues hold more than %llu messages or bytes: the sum shown is that bound", ULLONG_MAX);
    inventory.listed[static_cast<int>(Kind::queue)] = why == nullptr;
    if (why != nullptr) note_unreadable(inventory, Kind::queue, why);
    if (inventory.stranded_total > inventory.stranded_count)
        warn(inventory, Warning::stranded_unlisted, "%zu stranded queues were found; only the first %zu are listed",
             inventory.stranded_total, inventory.stranded_count);
}

// Every resource of daemon_ipc::kResources has its state.
template <typename Found>
Found &find_state(Found (&states)[std::size(daemon_ipc::kResources)], const Resource &resource) {
    return *std::find_if(std::begin(states), std::end(states),
                         [&](const ResourceState &state) { return state.resource == &resource; });
}

unsigned long namespace_inode(const char *process, const char *kind) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/ns/%s", process, kind);
    struct stat ns {};
    return stat(path, &ns) == 0 ? static_cast<unsigned long>(ns.st_ino) : 0;
}

// The anchor's path opened below root as how says. A "..", which
// RESOLVE_IN_ROOT keeps within root, is refused with EAGAIN when a rename
// or a mount anywhere on the system raced with it, and the kernel asks the
// caller to try again: a busy host races now and then, never for ever.
long open_anchor_below(int root, const open_how &how) {
    constexpr int kTries = 100;
    long fd = -1;
    for (int tried = 0; tried < kTries; ++tried) {
        fd = syscall(SYS_openat2, root, daemon_ipc::kAnchorPath, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return fd;
}

Anchor anchor_of(int found, const struct stat &file) {
    if (found != 0) return {errno, 0, 0, false};
    return {0, static_cast<unsigned long long>(file.st_dev), static_cast<unsigned long long>(file.st_ino), false};
}
}  // namespace

bool listed(const Inventory &inventory, Kind kind) { return inventory.listed[static_cast<int>(kind)]; }

bool presence_known(const Inventory &inventory, const ResourceState &state) {
    return inventory.anchor_absent || (state.key_known && listed(inventory, state.resource->kind));
}

bool keys_decided(const Inventory &inventory) { return inventory.keys_known || inventory.anchor_absent; }

std::size_t read_list(Kind kind, const char *path, const char *&why) {
    std::size_t read = 0;
    why = scan(
        kind,
        [&read](ListRow &listed_row) {
            if (Row row{}; listed_row.columns(row)) ++read;
        },
        path);
    return read;
}

ResourceState &state_of(Inventory &inventory, const Resource &resource) {
    return find_state(inventory.resources, resource);
}

const ResourceState &state_of(const Inventory &inventory, const Resource &resource) {
    return find_state(inventory.resources, resource);
}

void say(char (&text)[kTextBytes], const char *format, ...) {
    va_list args;
    va_start(args, format);
    say_v(text, format, args);
    va_end(args);
}

void warn(Inventory &inventory, Warning kind, const char *format, ...) {
    for (std::size_t n = 0; n < inventory.warning_count; ++n)
        if (inventory.warnings[n].kind == kind) {
            ++inventory.warnings[n].more;
            return;
        }
    WarningEntry &entry = inventory.warnings[inventory.warning_count++];
    entry.kind = kind;
    va_list args;
    va_start(args, format);
    say_v(entry.text, format, args);
    va_end(args);
}

Namespaces namespaces_of(const char *process, long target) {
    return {namespace_inode(process, "ipc"), namespace_inode(process, "mnt"), namespace_inode(process, "pid"), target};
}

Anchor find_anchor() {
    struct stat file {};
    Anchor anchor = anchor_of(stat(daemon_ipc::kAnchorPath, &file), file);
    // A link that leads nowhere is an anchor that cannot be used, not none.
    anchor.absent = anchor.err == ENOENT && lstat(daemon_ipc::kAnchorPath, &file) != 0 && errno == ENOENT;
    return anchor;
}

Anchor find_anchor_below(int root) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const long fd = open_anchor_below(root, how);
    if (fd < 0 && errno == ENOENT) {
        // The name itself, not where a link of that name leads.
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        const long name = open_anchor_below(root, how);
        const bool absent = name < 0 && errno == ENOENT;
        if (name >= 0) close(static_cast<int>(name));
        return {ENOENT, 0, 0, absent};
    }
    if (fd < 0) return {errno, 0, 0, false};
    struct stat file {};
    const Anchor anchor = anchor_of(fstat(static_cast<int>(fd), &file), file);
    close(static_cast<int>(fd));
    return anchor;
}

void begin_inventory(Inventory &inventory, const Namespaces &ns) {
    std::memset(&inventory, 0, offsetof(Inventory, caller));
    inventory.taken_at = static_cast<long long>(std::time(nullptr));
    inventory.namespaces = ns;
    ipc_access::read_caller(inventory.caller);
    for (std::size_t n = 0; n < std::size(daemon_ipc::kResources); ++n) {
        ResourceState &state = inventory.resources[n];
        state.resource = daemon_ipc::kResources[n];
        state.id = -1;
        state.attached = -1;
        state.by_default = state.destructive = Action::unknown;
    }
    inventory.table = Table::unlisted;
    inventory.sweep_reached = run_rules::Answer::unknown;
    inventory.vetoed = run_rules::Answer::unknown;
    inventory.daemon_running = run_rules::Answer::unknown;
}

void take_no_inventory(Inventory &inventory, const Namespaces &ns, const char *why) {
    begin_inventory(inventory, ns);
    say(inventory.failure, "%s", why);
    warn(inventory, Warning::lists, "%s: nothing could be inspected", why);
}

void take_inventory(Inventory &inventory, const Anchor &anchor) {
    const bool anchor_usable = anchor.err == 0;
    const key_t base = daemon_ipc::ftok_key(anchor.device, anchor.inode, daemon_ipc::kClientQueueProject);
    inventory.keys_known = anchor_usable;
    inventory.queue_base = base;
    inventory.anchor_absent = anchor.absent;
    if (!anchor_usable && !anchor.absent) {
        say(inventory.anchor_error, "cannot use %s: %s", daemon_ipc::kAnchorPath, std::strerror(anchor.err));
        warn(inventory, Warning::anchor, "%s: no key can be derived, so no resource of the daemon can be found",
             inventory.anchor_error);
    }
    for (ResourceState &state : inventory.resources) {
        state.key_known = anchor_usable;
        state.key = daemon_ipc::ftok_key(anchor.device, anchor.inode, state.resource->project);
    }
    Row table_row{};
    find_fixed_objects(inventory, table_row);
    const ResourceState &table = state_of(inventory, daemon_ipc::kProcessTable);
    // Judged before this command's own attach makes it one of the holders.
    if (table.present) inventory.verdict = daemon_ipc::judge_table(table_row.creator, table.id);
    inventory.pids = table.present ? inventory.verdict.pids : daemon_ipc::PidNamespace::own;
    inventory.daemon_running = !presence_known(inventory, table) ? run_rules::Answer::unknown
                               : table.present && (table.attached > 0 || inventory.verdict.creator.alive)
                                   ? run_rules::Answer::yes
                                   : run_rules::Answer::no;
    if (table.present) warn_about_table(inventory, table);
    inventory.table = read_table(inventory, table);
    if (inventory.table == Table::read) judge_clients(inventory, base);
    const bool slots_known = inventory.table == Table::read || inventory.table == Table::absent;
    if (anchor_usable) find_queues(inventory, base, slots_known);
    inventory.clients_known = keys_decided(inventory) && slots_known;
    // Without an anchor no queue has a client's key.
    inventory.stranded_known = anchor.absent || (anchor_usable && slots_known && listed(inventory, Kind::queue) &&
                                                 daemon_ipc::slots_judged(inventory.pids));
    if (inventory.failure[0] != '\0')
        warn(inventory, Warning::lists, "%s: objects may be missing from this report", inventory.failure);
    if (anchor_usable && !slots_known)
        warn(inventory, Warning::stranded_unchecked,
             "no queue is called stranded: the slots that lead a run to the queues are unknown");
    else if (anchor_usable && !daemon_ipc::slots_judged(inventory.pids))
        warn(inventory, Warning::stranded_unchecked,
             "no queue is called stranded: whether a queue's pid is gone is known only in the Client daemon's pid "
             "namespace");
}

}  // namespace status

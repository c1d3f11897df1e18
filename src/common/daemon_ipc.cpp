#include "daemon_ipc.h"

#include "proc_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace daemon_ipc {

namespace {
// Every lookup finds an existing object or fails: never IPC_CREAT.
constexpr int kLookupFlags = 0666;

// A small file of /proc or of the cgroup file system, line by line
// through a buffer of its own; a line longer than it is skipped whole, and
// so is a last line without its newline.
struct LineBuffer {
    char bytes[8192] = {};
};
struct Lines : LineBuffer, proc_text::LineReader {
    explicit Lines(const char *path) : proc_text::LineReader(path, bytes, sizeof bytes, proc_text::LongLines::skip) {}
};

// The first word of text, which loses it and the blanks after it. (No
// substr: its range check would bring in the C++ library.)
std::string_view take_word(std::string_view &text) {
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view word(text.data(), end);
    const std::size_t next = std::min(text.find_first_not_of(' ', end), text.size());
    text = std::string_view(text.data() + next, text.size() - next);
    return word;
}

// How many pid namespaces the NSpid line of a /proc/PID/status file names
// the process in, from that of the /proc mount down to the process's own;
// 0 when the file cannot be read or has no such line. (The Groups line
// before it may be longer than the buffer: Lines skips it.)
int pid_namespace_depth(const char *path) {
    constexpr std::string_view kField = "NSpid:";
    Lines status(path);
    for (std::string_view line; status.next(line);) {
        if (line.rfind(kField, 0) != 0) continue;
        const char *at = line.data() + kField.size();
        const char *const end = line.data() + line.size();
        int words = 0;
        for (; proc_text::skip_words(at, end, 0); at = proc_text::skip_word(at, end)) ++words;
        return words;
    }
    return 0;
}

// A line of /proc/PID/maps: address, permissions, offset, device, inode,
// then the path, which may hold blanks.
struct Mapping {
    std::string_view device;
    std::string_view inode;
    std::string_view path;
};
Mapping mapping_of(std::string_view line) {
    Mapping mapping;
    take_word(line);
    take_word(line);
    take_word(line);
    mapping.device = take_word(line);
    mapping.inode = take_word(line);
    mapping.path = line;
    return mapping;
}

// The device of the kernel's shm file system as maps shows it, from an
// anonymous shared mapping of the caller's own, which lives there as SysV
// segments do; false when it cannot be told.
bool shm_device(char (&device)[32]) {
    const long page = sysconf(_SC_PAGESIZE);
    void *probe = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    char start[32];
    // As the kernel writes it: hexadecimal, at least eight digits.
    std::snprintf(start, sizeof start, "%08lx-", reinterpret_cast<unsigned long>(probe));
    bool found = false;
    Lines maps("/proc/self/maps");
    for (std::string_view line; !found && maps.next(line);) {
        if (line.rfind(start, 0) != 0) continue;
        const std::string_view shown = mapping_of(line).device;
        found = !shown.empty() && shown.size() < sizeof device;
        if (found) {
            std::memcpy(device, shown.data(), shown.size());
            device[shown.size()] = '\0';
        }
    }
    munmap(probe, static_cast<std::size_t>(page));
    return found;
}

// The inode of a process's IPC namespace; 0 when it cannot be read.
ino_t ipc_namespace_of(const char *process) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/ns/ipc", process);
    struct stat status {};
    return stat(path, &status) == 0 ? status.st_ino : 0;
}

// How many attaches of the segment (by its name, device and inode) the
// maps file shows.
long attaches_in(const char *maps_path, std::string_view name, std::string_view device, std::string_view inode) {
    long attaches = 0;
    Lines maps(maps_path);
    for (std::string_view line; maps.next(line);) {
        const Mapping mapping = mapping_of(line);
        if (mapping.inode == inode && mapping.device == device && mapping.path == name) ++attaches;
    }
    return attaches;
}

// Whether text is the decimal number value.
bool number_is(std::string_view text, long value) {
    char shown[24];
    const int length = std::snprintf(shown, sizeof shown, "%ld", value);
    return text == std::string_view(shown, static_cast<std::size_t>(length));
}

// Where the cgroup2 hierarchy is mounted whole (from its root): at
// /sys/fs/cgroup, or at /sys/fs/cgroup/unified beside the version 1
// hierarchies. A mount point that mountinfo escapes is not used.
bool cgroup2_mount_point(char (&mount_point)[256]) {
    Lines mounts("/proc/self/mountinfo");
    for (std::string_view line; mounts.next(line);) {
        const std::size_t separator = line.find(" - ");
        if (separator == std::string_view::npos ||
            std::string_view(line.data() + separator, line.size() - separator).rfind(" - cgroup2 ", 0) != 0)
            continue;
        std::string_view fields(line.data(), separator);
        for (int skipped = 0; skipped < 3; ++skipped) take_word(fields);
        const std::string_view root = take_word(fields);
        const std::string_view point = take_word(fields);
        if (root != "/" || point.empty() || point.size() >= sizeof mount_point ||
            point.find('\\') != std::string_view::npos)
            continue;
        std::memcpy(mount_point, point.data(), point.size());
        mount_point[point.size()] = '\0';
        return true;
    }
    return false;
}

// Whether the caller's cgroup holds no process but the caller and no
// cgroup below it holds any; why not, or why it cannot be told, in why.
bool alone_in_own_cgroup(char (&why)[160]) {
    char path[513] = "";
    bool found = false;
    Lines own("/proc/self/cgroup");
    for (std::string_view line; !found && own.next(line);)
        if (line.size() > 3 && line.size() - 3 < sizeof path && line.rfind("0::", 0) == 0) {
            std::memcpy(path, line.data() + 3, line.size() - 3);
            path[line.size() - 3] = '\0';
            found = true;
        }
    if (!found) {
        std::snprintf(why, sizeof why, "the caller's cgroup (v2) cannot be told");
        return false;
    }
    char mount_point[256];
    if (!cgroup2_mount_point(mount_point)) {
        std::snprintf(why, sizeof why, "no cgroup2 file system is mounted here");
        return false;
    }
    char folder[800];
    std::snprintf(folder, sizeof folder, "%s%s", mount_point, path);
    char file[1100];  // the folder, a child's name and a file of it
    std::snprintf(file, sizeof file, "%s/cgroup.procs", folder);
    Lines procs(file);
    if (procs.open_error() != 0) {
        std::snprintf(why, sizeof why, "%s cannot be read: %s", "the cgroup's processes",
                      std::strerror(procs.open_error()));
        return false;
    }
    const long self = static_cast<long>(getpid());
    for (std::string_view line; procs.next(line);)
        if (!number_is(line, self)) {
            std::snprintf(why, sizeof why, "another process is in the caller's cgroup");
            return false;
        }
    DIR *children = opendir(folder);
    if (children == nullptr) {
        std::snprintf(why, sizeof why, "the cgroup's folder cannot be read: %s", std::strerror(errno));
        return false;
    }
    bool alone = true;
    while (const dirent *entry = readdir(children)) {
        if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
        std::snprintf(file, sizeof file, "%s/%s/cgroup.events", folder, entry->d_name);
        Lines events(file);
        for (std::string_view line; alone && events.next(line);)
            if (line == "populated 1") alone = false;
    }
    closedir(children);
    if (!alone) std::snprintf(why, sizeof why, "a cgroup below the caller's holds processes");
    return alone;
}
}  // namespace

bool derive_key(const char *path, int project, key_t &key) {
    errno = 0;
    key = ftok(path, project);
    return !ftok_failed(key);
}

bool reserved_key(key_t key) { return key == IPC_PRIVATE || key == static_cast<key_t>(-1); }

int find_existing(Kind kind, key_t key, std::size_t size) {
    if (reserved_key(key)) {
        errno = kReservedKeyErrno;
        return -1;
    }
    switch (kind) {
    case Kind::semaphore: return semget(key, static_cast<int>(size), kLookupFlags);
    case Kind::segment: return shmget(key, size, kLookupFlags);
    case Kind::queue: return msgget(key, kLookupFlags);
    }
    return -1;
}

int remove_object(Kind kind, int id) {
    switch (kind) {
    case Kind::semaphore: return semctl(id, 0, IPC_RMID);
    case Kind::segment: return shmctl(id, IPC_RMID, nullptr);
    case Kind::queue: {
        msqid_ds scratch{};  // ignored by IPC_RMID
        return msgctl(id, IPC_RMID, &scratch);
    }
    }
    return -1;
}

TableCreator judge_table_creator(long creator) {
    if (creator <= 0) return {PidNamespace::other, false};
    if (getpgid(static_cast<pid_t>(creator)) == -1)
        return {errno == ESRCH ? PidNamespace::own : PidNamespace::unknown, false};
    // Alive: in the caller's namespace exactly when /proc, the caller's
    // own, names it in one namespace alone.
    if (pid_namespace_depth("/proc/self/status") != 1) return {PidNamespace::unknown, true};
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/status", creator);
    const int depth = pid_namespace_depth(path);
    return {depth == 1 ? PidNamespace::own : depth > 1 ? PidNamespace::other : PidNamespace::unknown, true};
}

namespace {
// One look through /proc for the attaches of the table (id) that before
// describes: seen, and other_pid, are filled; false when one holder's pid
// namespace cannot be told.
bool look_for_holders(int id, const shmid_ds &before, const char *device, ino_t own_ipc, TableHolders &found) {
    char name[32];
    std::snprintf(name, sizeof name, "/SYSV%08x (deleted)", static_cast<unsigned>(before.shm_perm.__key));
    char inode[24];
    std::snprintf(inode, sizeof inode, "%d", id);
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return false;
    const long self = static_cast<long>(getpid());
    bool told = true;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        char process[32];
        std::snprintf(process, sizeof process, "/proc/%ld", pid);
        char path[48];
        std::snprintf(path, sizeof path, "%s/maps", process);
        const long attaches = attaches_in(path, name, device, inode);
        // Another IPC namespace's segment of the same key and id is not the table.
        if (attaches == 0 || ipc_namespace_of(process) != own_ipc) continue;
        found.seen += attaches;
        std::snprintf(path, sizeof path, "%s/status", process);
        const int depth = pid_namespace_depth(path);
        if (depth > 1 && found.other_pid == 0) found.other_pid = static_cast<std::int32_t>(pid);
        told = told && depth != 0;
    }
    closedir(proc);
    return told;
}
}  // namespace

TableHolders judge_table_holders(int id) {
    TableHolders found{Holders::unseen, -1, 0, 0, 0};
    shmid_ds before{};
    if (shmctl(id, IPC_STAT, &before) == -1) {
        found.err = errno;
        return found;
    }
    found.attaches = static_cast<long>(before.shm_nattch);
    if (before.shm_nattch == 0) {
        found.holders = Holders::none;
        return found;
    }
    char device[32];
    const ino_t own_ipc = ipc_namespace_of("/proc/self");
    if (pid_namespace_depth("/proc/self/status") != 1 || own_ipc == 0 || !shm_device(device)) return found;
    // A daemon's clients that it forks inherit its attach, so the count
    // moves while clients come and go: a look that the count did not hold
    // still for is taken again, a few times.
    constexpr int kLooks = 5;
    for (int look = 0; look < kLooks; ++look) {
        found.attaches = static_cast<long>(before.shm_nattch);
        found.seen = 0;
        found.other_pid = 0;
        const bool told = look_for_holders(id, before, device, own_ipc, found);
        if (found.other_pid != 0) {
            found.holders = Holders::other;
            return found;
        }
        shmid_ds after{};
        if (shmctl(id, IPC_STAT, &after) == -1) return found;
        if (after.shm_nattch == before.shm_nattch) {
            if (told && found.seen == found.attaches) found.holders = Holders::own;
            return found;
        }
        before = after;
        if (before.shm_nattch == 0) {
            found.attaches = 0;
            found.holders = Holders::none;
            return found;
        }
    }
    return found;
}

namespace {
// The word as given, weighed against what the kernel shows of the table
// (id) and of the caller's cgroup.
UnitWord weigh_unit_word(const char *given, long creator, int id) {
    UnitWord word{Word::not_acted_on, ""};
    shmid_ds info{};
    if (std::strcmp(given, "yes") != 0) {
        std::snprintf(word.why, sizeof word.why, "its value is not yes");
    } else if (creator != 0) {
        std::snprintf(word.why, sizeof word.why, "the table's creator shows as pid %ld", creator);
    } else if (shmctl(id, IPC_STAT, &info) == -1) {
        std::snprintf(word.why, sizeof word.why, "the table's attaches cannot be read: %s", std::strerror(errno));
    } else if (info.shm_nattch != 0) {
        std::snprintf(word.why, sizeof word.why, "the table is attached by %lu process%s",
                      static_cast<unsigned long>(info.shm_nattch), info.shm_nattch == 1 ? "" : "es");
    } else if (alone_in_own_cgroup(word.why)) {
        word.word = Word::acted_on;
    }
    return word;
}
}  // namespace

TableVerdict judge_table(long creator, int id) {
    TableVerdict verdict{creator,
                         judge_table_creator(creator),
                         {Holders::unseen, -1, 0, 0, 0},
                         {Word::not_given, ""},
                         PidNamespace::unknown};
    verdict.pids = verdict.creator.pids;
    if (verdict.pids == PidNamespace::own) {
        verdict.holders = judge_table_holders(id);
        switch (verdict.holders.holders) {
        case Holders::none:
        case Holders::own: break;
        case Holders::other: verdict.pids = PidNamespace::other; break;
        case Holders::unseen: verdict.pids = PidNamespace::unknown; break;
        }
        return verdict;
    }
    const char *given = secure_getenv(kUnitWord);
    if (given == nullptr || given[0] == '\0') return verdict;
    verdict.word = weigh_unit_word(given, creator, id);
    if (verdict.word.word == Word::acted_on) verdict.pids = PidNamespace::ended;
    return verdict;
}

PidJudgement judge_pid(std::int32_t pid, PidNamespace pids) {
    if (!can_be_pid(pid)) return {PidState::not_a_pid, 0};
    if (pids == PidNamespace::ended) return {PidState::gone, ESRCH};
    if (pids != PidNamespace::own) return {PidState::unjudged, 0};
    // A group outside our pid namespace reads as 0, so only -1 is a failure.
    if (getpgid(pid) != -1) return {PidState::live, 0};
    const int err = errno;
    switch (err) {
    case ESRCH: return {PidState::gone, err};
    case EPERM: return {PidState::no_access, err};
    default: return {PidState::unknown, err};
    }
}

}  // namespace daemon_ipc

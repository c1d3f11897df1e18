#include "scenario.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace clientd {
namespace {

[[noreturn]] void fail(const std::string &what) { throw std::system_error(errno, std::generic_category(), what); }

std::uint32_t reverse_bits(std::uint32_t value) {
    std::uint32_t reversed = 0;
    for (std::uint32_t bit = 0; bit < 32; ++bit)
        if ((value & (1U << bit)) != 0) reversed |= 1U << (31 - bit);
    return reversed;
}

int create(Kind kind, key_t key, std::size_t bytes, mode_t mode) {
    const int flags = IPC_CREAT | IPC_EXCL | static_cast<int>(mode);
    switch (kind) {
    case Kind::semaphore: return semget(key, 1, flags);
    case Kind::shmem: return shmget(key, bytes, flags);
    case Kind::queue: return msgget(key, flags);
    }
    return -1;
}

// Runs perl's shmget for a segment past what this build's size_t holds;
// with PROBE only asks whether perl's pointers are 64-bit.
bool perl_shmget(key_t key, std::uint64_t bytes, mode_t mode, bool probe) {
    const std::string script = probe ? "use Config; exit($Config{ptrsize} == 8 ? 0 : 1)"
                                     : "defined(shmget(" + std::to_string(key) + ", " + std::to_string(bytes) + ", " +
                                           std::to_string(IPC_CREAT | IPC_EXCL | static_cast<int>(mode)) +
                                           ")) or die \"$!\\n\"";
    const pid_t pid = fork();
    if (pid == -1) return false;
    if (pid == 0) {
        execlp("perl", "perl", "-e", script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool fits_size_t(std::uint64_t bytes) { return bytes <= std::numeric_limits<std::size_t>::max(); }

void make_resource(const Resource &resource, std::uint64_t bytes, mode_t mode) {
    const key_t key = resource_key(resource);
    if (key == -1) fail(std::string("ftok for ") + resource.name);
    const bool made = fits_size_t(bytes) ? create(resource.kind, key, static_cast<std::size_t>(bytes), mode) != -1
                                         : resource.kind == Kind::shmem && perl_shmget(key, bytes, mode, false);
    if (!made) fail(std::string("creating ") + resource.name);
}

// A queue that already exists is kept: pid 47's key is the requester queue's.
void make_client_queue(std::int32_t pid, mode_t mode) {
    if (msgget(client_queue_key(pid), IPC_CREAT | static_cast<int>(mode)) == -1)
        fail("creating the queue of pid " + std::to_string(pid));
}

// Whether a client of this pid is turned away: pid 47's queue key is the
// requester queue's, so its queue would be the daemon's own.
bool turned_away(pid_t own) { return client_queue_key(own) == resource_key(kRequesterQueue); }

// Every live client bears this name, by which `end` knows the processes
// that the simulator started from any other that has a slot's number.
constexpr char kClientName[] = "clientd-client";

// Starts a client and returns its pid as its own pid namespace sees it,
// which is what the daemon registers; the caller may sit in a parent
// namespace, where fork returns another number. A client that would be
// turned away exits at once, and another is started.
std::int32_t start_client(Client client, bool detach) {
    for (;;) {
        int channel[2];
        if (pipe2(channel, O_CLOEXEC) == -1) fail("pipe");
        const pid_t pid = fork();
        if (pid == -1) fail("fork");
        if (pid == 0) {
            const pid_t own = getpid();
            const bool stays = client == Client::live && !turned_away(own);
            // Named before its pid is told: `end` may look for it as soon
            // as the start returns.
            if (stays) prctl(PR_SET_NAME, kClientName);
            if (write(channel[1], &own, sizeof own) != sizeof own) _exit(1);
            if (!stays) _exit(0);
            if (detach)
                setsid();
            else
                prctl(PR_SET_PDEATHSIG, SIGKILL);
            live_client_main();
        }
        close(channel[1]);
        pid_t own = 0;
        const ssize_t got = read(channel[0], &own, sizeof own);
        close(channel[0]);
        if (got != sizeof own) fail("reading a client's pid");
        // A gone client has exited and been reaped: in a fresh pid namespace
        // its pid stays free.
        const bool away = turned_away(own);
        if ((client != Client::live || away) && waitpid(pid, nullptr, 0) != pid) fail("waitpid");
        if (!away) return own;
    }
}

void write_table(const Scenario &scenario, const std::vector<std::int32_t> &slots) {
    const key_t key = resource_key(kProcessTable);
    if (key == -1) fail("ftok for the process table");
    const bool reused = scenario.reuse_table && find_object(Kind::shmem, key).has_value();
    if (!reused && create(Kind::shmem, key, scenario.table_bytes, scenario.mode) == -1)
        fail("creating the process table");
    write_slots(slots);
}

std::string read_file(const char *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Rows of /proc/sysvipc/{msg,sem,shm}: key, id, perms (octal), then the
// segment size for shm. The files show the reader's IPC namespace.
void parse_sysvipc(const char *path, Kind kind, std::vector<Object> &objects) {
    std::istringstream rows(read_file(path));
    std::string line;
    std::getline(rows, line);  // column names
    while (std::getline(rows, line)) {
        std::istringstream row(line);
        long long key = 0;
        int id = 0;
        unsigned mode = 0;
        std::size_t bytes = 0;
        if (!(row >> key >> id >> std::oct >> mode >> std::dec)) continue;
        if (kind == Kind::shmem) row >> bytes;
        objects.push_back({kind, static_cast<key_t>(key), id, mode & 0777U, bytes});
    }
}

const char *present(bool yes) { return yes ? "present" : "absent"; }

struct LiveClient {
    std::int32_t pid;
    std::size_t slot;
};

bool table_removed(int id) {
    shmid_ds info{};
    return shmctl(id, IPC_STAT, &info) == -1 || (info.shm_perm.mode & SHM_DEST) != 0;
}

bool still_registered(const LiveClient &client, std::int32_t *table) {
    return std::atomic_ref<std::int32_t>(table[client.slot]).load() == client.pid &&
           msgget(client_queue_key(client.pid), 0) != -1;
}

}  // namespace

bool can_make_segment(std::uint64_t bytes) { return fits_size_t(bytes) || perl_shmget(0, 0, 0, true); }

void require_private_ipc_namespace() {
    // The machine's own IPC namespace has this fixed inode (PROC_IPC_INIT_INO).
    constexpr ino_t kInitialIpcNamespace = 0xEFFFFFFFU;
    struct stat ns {};
    if (stat("/proc/self/ns/ipc", &ns) == -1)
        throw std::runtime_error("cannot tell the IPC namespace (/proc/self/ns/ipc): " +
                                 std::string(std::strerror(errno)) + "; refusing to act");
    if (ns.st_ino == kInitialIpcNamespace)
        throw std::runtime_error(
            "refusing to act in the machine's own IPC namespace, where the real Client daemon and its clients "
            "live; run in a private one, e.g. unshare --ipc --mount --pid --fork --mount-proc");
}

key_t resource_key(const Resource &resource) { return ftok(kAnchorPath, resource.project); }

key_t client_queue_key(std::int32_t pid) {
    const key_t base = ftok(kAnchorPath, kClientQueueProject);
    return static_cast<key_t>(static_cast<std::uint32_t>(base) ^ reverse_bits(static_cast<std::uint32_t>(pid)));
}

std::int32_t pid_of_queue_key(key_t key) {
    const key_t base = ftok(kAnchorPath, kClientQueueProject);
    return static_cast<std::int32_t>(reverse_bits(static_cast<std::uint32_t>(key) ^ static_cast<std::uint32_t>(base)));
}

std::size_t client_slot(std::size_t n) { return (kTableSlots - 1 + 997 * n) % kTableSlots; }

void make_anchor() {
    const std::string path = kAnchorPath;
    const std::string folder = path.substr(0, path.rfind('/'));
    if (mkdir(folder.c_str(), 0755) == -1 && errno != EEXIST) fail("mkdir " + folder);
    // Only its inode counts: a daemon of another uid finds it as it is.
    if (access(kAnchorPath, F_OK) == 0) return;
    const int fd = open(kAnchorPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) fail(std::string("creating ") + kAnchorPath);
    close(fd);
}

void write_slots(const std::vector<std::int32_t> &slots) {
    require_private_ipc_namespace();
    const int id = shmget(resource_key(kProcessTable), 0, 0);
    if (id == -1) fail("finding the process table");
    shmid_ds info{};
    if (shmctl(id, IPC_STAT, &info) == -1) fail("reading the process table's size");
    void *at = shmat(id, nullptr, 0);
    if (reinterpret_cast<std::intptr_t>(at) == -1) fail("attaching the process table");
    const std::size_t count = std::min(slots.size(), info.shm_segsz / sizeof(std::int32_t));
    std::memcpy(at, slots.data(), count * sizeof(std::int32_t));
    shmdt(at);
}

[[noreturn]] void live_client_main() {
    for (;;) pause();
}

Crash make_crash(const Scenario &scenario) {
    require_private_ipc_namespace();
    make_anchor();
    for (const Resource &resource : scenario.resources) make_resource(resource, scenario.stats_bytes, scenario.mode);

    Crash crash;
    std::vector<std::int32_t> slots(kTableSlots, 0);
    for (std::size_t n = 0; n < scenario.clients.size(); ++n) {
        const Client client = scenario.clients[n];
        const std::int32_t pid = start_client(client, scenario.detach_live);
        (client == Client::live ? crash.live : crash.gone).push_back(pid);
        if (client != Client::gone_without_queue) {
            make_client_queue(pid, scenario.mode);
            crash.queues.push_back(pid);
        }
        slots[client_slot(n)] = pid;
    }
    for (const auto &[slot, value] : scenario.raw_slots) slots.at(slot) = value;
    if (scenario.table) {
        write_table(scenario, slots);
        slots.resize(std::min(slots.size(), scenario.table_bytes / sizeof(std::int32_t)));
        crash.slots = slots;
    }
    return crash;
}

void hold_table() {
    const int id = shmget(resource_key(kProcessTable), 0, 0);
    if (id == -1) fail("finding the process table");
    if (reinterpret_cast<std::intptr_t>(shmat(id, nullptr, 0)) == -1) fail("attaching the process table");
}

std::vector<Object> list_objects() {
    std::vector<Object> objects;
    parse_sysvipc("/proc/sysvipc/sem", Kind::semaphore, objects);
    parse_sysvipc("/proc/sysvipc/shm", Kind::shmem, objects);
    parse_sysvipc("/proc/sysvipc/msg", Kind::queue, objects);
    return objects;
}

std::optional<int> find_object(Kind kind, key_t key) {
    const std::vector<Object> objects = list_objects();
    const auto found = std::find_if(objects.begin(), objects.end(),
                                    [&](const Object &object) { return object.kind == kind && object.key == key; });
    if (found == objects.end()) return std::nullopt;
    return found->id;
}

std::optional<std::vector<std::int32_t>> read_table() {
    const std::optional<int> id = find_object(Kind::shmem, resource_key(kProcessTable));
    if (!id) return std::nullopt;
    shmid_ds info{};
    if (shmctl(*id, IPC_STAT, &info) == -1) fail("reading the process table's size");
    const void *at = shmat(*id, nullptr, SHM_RDONLY);
    if (reinterpret_cast<std::intptr_t>(at) == -1) fail("attaching the process table read-only");
    std::vector<std::int32_t> slots(std::min(info.shm_segsz, kTableBytes) / sizeof(std::int32_t));
    std::memcpy(slots.data(), at, slots.size() * sizeof(std::int32_t));
    shmdt(at);
    return slots;
}

bool is_alive(std::int32_t pid) { return pid > 0 && (getpgid(pid) != -1 || errno == EPERM); }

void print_status(std::FILE *out) {
    for (const Resource &resource : kResources) {
        const key_t key = resource_key(resource);
        std::fprintf(out, "%-25s %s\n", resource.name,
                     present(key != -1 && find_object(resource.kind, key).has_value()));
    }
    const std::optional<std::vector<std::int32_t>> slots = read_table();
    if (!slots) return;
    for (std::size_t slot = 0; slot < slots->size(); ++slot) {
        const std::int32_t pid = (*slots)[slot];
        if (pid == 0) continue;
        std::fprintf(out, "  slot %3zu: pid %-7d %-4s  its queue %s\n", slot, pid, is_alive(pid) ? "live" : "gone",
                     present(find_object(Kind::queue, client_queue_key(pid)).has_value()));
    }
}

namespace {
// The number under which this process's /proc shows the process of
// pidfd, or 0 when it does not show it: /proc may be another pid
// namespace's, whose numbers are not the caller's.
long proc_number_of(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    for (std::string line; std::getline(info, line);)
        if (line.rfind("Pid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
    return 0;
}

// Sends SIGTERM to pid only when it is a live client that the simulator
// started: a slot's number may belong to another process of the caller's
// pid namespace (the table was made in another one, say). Through a pidfd,
// so that the process checked is the one signalled.
bool end_if_simulated_client(std::int32_t pid) {
    const long pidfd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (pidfd < 0) return false;
    const int fd = static_cast<int>(pidfd);
    const long shown_as = proc_number_of(fd);
    bool ours = false;
    if (shown_as > 0) {
        std::ifstream comm("/proc/" + std::to_string(shown_as) + "/comm");
        std::string name;
        ours = std::getline(comm, name) && name == kClientName;
    }
    const bool ended = ours && syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0;
    close(fd);
    return ended;
}
}  // namespace

int end_live_clients() {
    require_private_ipc_namespace();
    const std::optional<std::vector<std::int32_t>> slots = read_table();
    if (!slots) return 0;
    std::vector<std::int32_t> ended;
    std::copy_if(slots->begin(), slots->end(), std::back_inserter(ended),
                 [](std::int32_t pid) { return pid > 1 && end_if_simulated_client(pid); });
    const int signalled = static_cast<int>(ended.size());
    // A client is gone once the namespace's init has reaped it. Without
    // this wait, whether the next command still finds it would depend on
    // how fast that command starts (under qemu-user, late enough not to).
    constexpr int kEndWaitSeconds = 10;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kEndWaitSeconds);
    for (;;) {
        std::erase_if(ended, [](std::int32_t pid) { return !is_alive(pid); });
        if (ended.empty() || std::chrono::steady_clock::now() > deadline) break;
        usleep(10000);
    }
    if (!ended.empty())
        std::fprintf(stderr, "clientd-sim: %zu ended clients are still there after %d s: does init reap them?\n",
                     ended.size(), kEndWaitSeconds);
    return signalled;
}

}  // namespace clientd

namespace clientd {

ChurnReport churn(const ChurnOptions &options) {
    require_private_ipc_namespace();
    const int id = shmget(resource_key(kProcessTable), 0, 0);
    if (id == -1) fail("finding the process table");
    void *at = shmat(id, nullptr, 0);
    if (reinterpret_cast<std::intptr_t>(at) == -1) fail("attaching the process table");
    // Clients are programs of their own, which connect to the daemon: they
    // do not inherit its attach of the table, as forked copies of it would.
    if (madvise(at, kTableBytes, MADV_DONTFORK) == -1) fail("keeping the table from the clients");
    auto *table = static_cast<std::int32_t *>(at);
    const std::size_t slots = kTableSlots;

    std::mt19937 random(options.seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    std::vector<LiveClient> live;
    ChurnReport report;

    // A started client that did not get a slot: ended, its queue removed.
    auto discard = [](std::int32_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        msgctl(msgget(client_queue_key(pid), 0), IPC_RMID, nullptr);
    };
    auto start_registered = [&]() {
        const std::int32_t pid = start_client(Client::live, false);
        make_client_queue(pid, 0666);
        ++report.started;
        return pid;
    };
    // A clean end frees the slot; half the time the daemon hands the slot
    // straight to a new client, as busy daemons do, while a cleanup may be
    // looking at the old pid.
    auto end_client = [&](std::size_t index, bool crash, bool hand_over) {
        const LiveClient client = live[index];
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
        if (!still_registered(client, table)) ++report.violations;
        const std::int32_t successor = hand_over ? start_registered() : 0;
        kill(client.pid, SIGKILL);
        waitpid(client.pid, nullptr, 0);
        if (crash) {
            ++report.crashed;
            return;
        }
        const int queue = msgget(client_queue_key(client.pid), 0);
        if (queue != -1) msgctl(queue, IPC_RMID, nullptr);
        std::atomic_ref<std::int32_t> slot(table[client.slot]);
        std::int32_t expected = client.pid;
        slot.compare_exchange_strong(expected, 0);
        ++report.ended;
        if (successor != 0) {
            expected = 0;
            if (slot.compare_exchange_strong(expected, successor)) {
                live.push_back({successor, client.slot});
            } else {
                discard(successor);
            }
        }
    };

    while (std::chrono::steady_clock::now() < deadline &&
           (options.max_clients == 0 || report.started < options.max_clients)) {
        if (table_removed(id)) {
            report.table_removed = true;
            break;
        }
        const bool start = live.size() < options.live_target ? random() % 4 != 0 : random() % 4 == 0;
        if (start || live.empty()) {
            // Register in a free slot; the cleanup may be freeing others meanwhile.
            const std::size_t first = random() % slots;
            for (std::size_t n = 0; n < slots; ++n) {
                const std::size_t slot = (first + n) % slots;
                std::int32_t expected = 0;
                if (std::atomic_ref<std::int32_t>(table[slot]).load() != 0) continue;
                const std::int32_t pid = start_registered();
                if (!std::atomic_ref<std::int32_t>(table[slot]).compare_exchange_strong(expected, pid)) {
                    discard(pid);
                    continue;
                }
                live.push_back({pid, slot});
                break;
            }
        } else {
            const std::uint32_t how = random() % 4;
            end_client(random() % live.size(), how == 0, how == 1);
        }
    }
    while (!live.empty()) end_client(live.size() - 1, false, false);
    shmdt(at);
    return report;
}

}  // namespace clientd

// zizirive-status: shows what the Client daemon and its clients left in
// the IPC namespace, whose it is, and what a zizirive run by the same
// caller would do to it, without changing anything.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/capability.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "status_inventory.h"
#include "status_predict.h"
#include "status_report.h"

#ifndef ZIZIRIVE_VERSION
#define ZIZIRIVE_VERSION "unknown"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: zizirive-status [--json | --prometheus] [--output FILE] [--target PID]\n"
    "Show the Client daemon's System V IPC resources under /var/xarncli/shared,\n"
    "the clients in its process table, and what a zizirive run by the same\n"
    "caller would remove. Nothing is changed.\n"
    "\n"
    "  -j, --json         print one JSON object in place of the tables\n"
    "  -p, --prometheus   print Prometheus metrics (node_exporter's textfile format)\n"
    "  -o, --output FILE  write the report to FILE atomically, not to standard output\n"
    "  -t, --target PID   inspect the IPC and pid namespaces of process PID, with\n"
    "                     the anchor below its root directory\n"
    "  -h, --help         print this help and exit\n"
    "      --version      print the version and exit\n"
    "\n"
    "Exit status: 0 nothing is left over (a running daemon's own resources and\n"
    "no anchor at all are no leftovers); 1 a default run would remove or free\n"
    "leftovers; 2 something could not be inspected or predicted, or the command\n"
    "line is wrong (the reason is on standard error); 3 leftovers remain that no\n"
    "default run by this caller removes. See zizirive-status(1).\n";

// The inventory is big (every slot of the table): it lives in static storage.
status::Inventory g_inventory;

// Whatever was written reached its reader; otherwise says why, for the
// exit status 2.
bool written(const char *what) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
    std::fprintf(stderr, "zizirive-status: writing %s: ", what);
    std::perror(nullptr);
    return false;
}

enum class Format { text, json, prometheus };

// What nothing was inspected for prints no tables: the reason is on
// standard error. JSON and metrics still say it, so that a scraper sees
// the failure rather than the last good report.
void print_report(const status::Inventory &inventory, Format format, bool inspected, std::FILE *out) {
    // One thread: the report's thousands of stdio calls need not each take
    // the stream's lock. Measured on the benchmark's 1000 clients: the JSON
    // report in 6.53 M instructions instead of 7.04 M, the table in 5.65 M
    // instead of 5.92 M (callgrind).
    __fsetlocking(out, FSETLOCKING_BYCALLER);
    switch (format) {
    case Format::json: status::print_json(inventory, out); break;
    case Format::prometheus: status::print_prometheus(inventory, out); break;
    case Format::text:
        if (inspected) status::print_text(inventory, out);
        break;
    }
}

// --output FILE: its folder, opened where the command starts, before
// --target takes another root or mount namespace (the file is the
// caller's, never one in the target's file system), and its name there.
struct OutputFile {
    const char *path = nullptr;
    int folder = -1;
    const char *name = nullptr;
};

const char *kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFDIR: return "a folder";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
    }
}

// A FILE that exists is replaced only when it is a regular file: a
// rename would put a file in place of a device or a FIFO (/dev/null made
// a file), and in place of a symbolic link, whose target would keep the
// old report. False, having said why, otherwise.
bool replaceable(const OutputFile &file) {
    struct stat found {};
    if (fstatat(file.folder, file.name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        std::fprintf(stderr, "zizirive-status: %s: %s\n", file.path, std::strerror(errno));
        return false;
    }
    if (S_ISREG(found.st_mode)) return true;
    std::fprintf(stderr, "zizirive-status: %s is %s, not a regular file: it is not replaced\n", file.path,
                 kind_of(found.st_mode));
    return false;
}

// Opens FILE's folder (relative to the working directory) and checks that
// FILE may be replaced. False, having said why, when not.
bool open_output(const char *path, OutputFile &file) {
    static char folder[PATH_MAX];
    const char *slash = std::strrchr(path, '/');
    file.path = path;
    file.name = slash == nullptr ? path : slash + 1;
    if (*file.name == '\0' || std::strcmp(file.name, ".") == 0 || std::strcmp(file.name, "..") == 0) {
        std::fprintf(stderr, "zizirive-status: %s: names a folder, not a file\n", path);
        return false;
    }
    if (slash == nullptr) {
        std::strcpy(folder, ".");
    } else if (static_cast<std::size_t>(slash - path) >= sizeof folder) {
        std::fprintf(stderr, "zizirive-status: %s: the name is too long\n", path);
        return false;
    } else {
        const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
    file.folder = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (file.folder == -1) {
        std::fprintf(stderr, "zizirive-status: cannot make a file beside %s: %s\n", path, std::strerror(errno));
        return false;
    }
    return replaceable(file);
}

// Makes a new file beside FILE, named FILE.XXXXXX; its descriptor, or -1
// with errno.
int make_temporary(const OutputFile &file, char (&name)[NAME_MAX + 1]) {
    constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6] = {};
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        char suffix[8] = {'.'};
        for (std::size_t n = 0; n < sizeof random; ++n) suffix[n + 1] = kLetters[random[n] % (sizeof kLetters - 1)];
        if (std::snprintf(name, sizeof name, "%s%s", file.name, suffix) >= static_cast<int>(sizeof name)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = openat(file.folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd != -1 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes the report to a new file in FILE's folder, then renames it over
// FILE: a reader (a scraper, say) sees the old file or the new one, never
// half of one. False, having said why, when it could not.
bool write_atomically(const OutputFile &file, const status::Inventory &inventory, Format format, bool inspected) {
    char temporary[NAME_MAX + 1];
    const int fd = make_temporary(file, temporary);
    if (fd == -1) {
        std::fprintf(stderr, "zizirive-status: cannot make a file beside %s: %s\n", file.path, std::strerror(errno));
        return false;
    }
    std::FILE *out = fdopen(fd, "w");
    bool done = out != nullptr;
    if (done) {
        print_report(inventory, format, inspected, out);
        done = std::fflush(out) == 0 && std::ferror(out) == 0 && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    }
    int err = errno;
    if (out != nullptr ? std::fclose(out) != 0 : close(fd) != 0) done = false;
    // FILE may have been made something else meanwhile.
    if (done && !replaceable(file)) {
        unlinkat(file.folder, temporary, 0);
        return false;
    }
    if (done && renameat(file.folder, temporary, file.folder, file.name) == 0) return true;
    if (done) err = errno;
    std::fprintf(stderr, "zizirive-status: writing %s: %s\n", file.path, std::strerror(err));
    unlinkat(file.folder, temporary, 0);
    return false;
}

// Prints the report, or writes it to FILE; false, having said why, when
// it could not.
bool emit(const status::Inventory &inventory, Format format, bool inspected, const OutputFile &file) {
    if (file.path != nullptr) return write_atomically(file, inventory, format, inspected);
    // The report of 1000 clients in 3 writes, not the 39 of stdio's own
    // buffer (about 40 us of system calls, strace -c).
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    print_report(inventory, format, inspected, stdout);
    return written("the report");
}

// Nothing could be inspected: says why, and still reports that, as JSON
// or metrics, so that what was written before is not taken for the state
// now. The exit status 2.
int fail_inspection(const char *why, const status::Namespaces &ns, Format format, const OutputFile &file) {
    std::fprintf(stderr, "zizirive-status: %s\n", why);
    status::take_no_inventory(g_inventory, ns, why);
    status::predict(g_inventory);
    emit(g_inventory, format, false, file);
    return status::kCannotInspect;
}

// How long the inventory in a target's namespaces may take: it reads the
// kernel's lists once (tens of milliseconds for 30000 queues), so a child
// that has not answered by then never will (the target's pid namespace
// stuck in its end, a kernel call that does not return).
constexpr int kTargetDeadlineSeconds = 10;

// The child's descriptor for its answer; every other one of the caller's
// side is closed in the child.
constexpr int kAnswerFd = 3;

// Keeps CAP_IPC_OWNER and CAP_SYS_PTRACE alone, when they are effective,
// and never gains another: a run's lookup of the table may rest on the
// first, and so does the child's read-only attach; the second lets it read
// the maps of the table's holders, as a run by the caller there would.
// Nothing else the child does needs any capability.
bool keep_only_what_a_reader_needs() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    static_assert(CAP_IPC_OWNER < 32 && CAP_SYS_PTRACE < 32);
    const std::uint32_t keep = 1U << CAP_IPC_OWNER | 1U << CAP_SYS_PTRACE;
    data[0] = {data[0].effective & keep, data[0].permitted & keep, 0};
    for (std::size_t n = 1; n < _LINUX_CAPABILITY_U32S_3; ++n) data[n] = {};
    return syscall(SYS_capset, &header, data) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// The child, born in the target's pid namespace and already in its IPC
// namespace: the inventory, written to kAnswerFd whole, then exit 0; or
// why not, and exit 1. It mounts a /proc of its own in a mount namespace
// of its own: that /proc shows the IPC lists of the reader's namespace and
// the pids of the mounter's, the target's. Nothing of the target's mount
// namespace is read, so nothing there (FIFOs, links, a name service
// module) can block, mislead or run in it.
[[noreturn]] void take_target_inventory(const status::Namespaces &ns, const status::Anchor &anchor) {
    const auto fail = [](const char *what) {
        char why[status::kTextBytes];
        const int length = std::snprintf(why, sizeof why, "%s: %s", what, std::strerror(errno));
        if (length > 0 && write(kAnswerFd, why, std::min(static_cast<std::size_t>(length), sizeof why - 1)) < 0) {
        }
        std::_Exit(1);
    };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail("cannot mount a /proc of the target's pid namespace");
    status::begin_inventory(g_inventory, ns);
    if (!keep_only_what_a_reader_needs()) fail("cannot give up capabilities");
    status::take_inventory(g_inventory, anchor);
    const auto *at = reinterpret_cast<const char *>(&g_inventory);
    for (std::size_t left = sizeof g_inventory; left > 0;) {
        const ssize_t wrote = write(kAnswerFd, at, left);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) std::_Exit(2);
        at += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
    std::_Exit(0);
}

// Leaves the child descriptors 0, 1 and 2 on /dev/null and kAnswerFd on
// answer, and nothing else of the caller's.
bool keep_only_the_answer(int answer) {
    if (answer != kAnswerFd && (dup2(answer, kAnswerFd) != kAnswerFd || close(answer) != 0)) return false;
    const int null = open("/dev/null", O_RDWR);
    if (null == -1 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(null, 2) != 2) return false;
    fcntl(kAnswerFd, F_SETFD, FD_CLOEXEC);
    return close_range(kAnswerFd + 1, ~0U, 0) == 0;
}

// Reads the child's answer into g_inventory, or its reason into why, by
// the deadline; the child is killed when it has not answered by then.
// Returns nullptr once the inventory has come whole.
const char *await_inventory(pid_t child, int answer, long target) {
    static char why[status::kTextBytes + 128];
    char reason[status::kTextBytes];
    auto *into = reinterpret_cast<char *>(&g_inventory);
    std::size_t got = 0;
    bool late = false;
    bool overlong = false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline = (static_cast<long long>(now.tv_sec) + kTargetDeadlineSeconds) * 1000;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = deadline - (static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        pollfd ready{answer, POLLIN, 0};
        const int polled = left <= 0 ? 0 : poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            late = true;
            break;
        }
        if (got == sizeof g_inventory) {
            overlong = read(answer, reason, 1) > 0;  // anything more is not the child's answer
            break;
        }
        const ssize_t read_now = read(answer, into + got, sizeof g_inventory - got);
        if (read_now < 0 && errno == EINTR) continue;
        if (read_now <= 0) break;
        got += static_cast<std::size_t>(read_now);
    }
    close(answer);
    if (late) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    if (late) {
        std::snprintf(why, sizeof why, "the inspection in the namespaces of pid %ld gave no answer within %d s", target,
                      kTargetDeadlineSeconds);
    } else if (WIFSIGNALED(status)) {
        std::snprintf(why, sizeof why, "the inspection in the namespaces of pid %ld ended by signal %d (%s)", target,
                      WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else if (WEXITSTATUS(status) == 1) {
        const std::size_t length = std::min(got, sizeof reason - 1);
        std::memcpy(reason, into, length);
        reason[length] = '\0';
        std::snprintf(why, sizeof why, "in the namespaces of pid %ld: %s", target, reason);
    } else if (WEXITSTATUS(status) != 0 || got != sizeof g_inventory || overlong) {
        std::snprintf(why, sizeof why, "the inspection in the namespaces of pid %ld gave no whole answer", target);
    } else {
        return nullptr;
    }
    return why;
}

status::Namespaces namespaces_of_target(long pid) {
    char process[24];
    std::snprintf(process, sizeof process, "%ld", pid);
    return status::namespaces_of(process, pid);
}

// --target PID: the inventory of the IPC and pid namespaces of PID, with
// the keys of the anchor below its root, taken by a child (see
// take_target_inventory). This process joins the target's IPC namespace
// and sends its children into the target's pid namespace; it never enters
// the target's mount namespace or root, and it prints the report on its
// own side. Returns nullptr once g_inventory holds the inventory, or why
// not.
const char *inspect_target(long pid) {
    static char why[512];
    const char *kinds[] = {"ipc", "pid"};
    const int types[] = {CLONE_NEWIPC, CLONE_NEWPID};
    int fds[2] = {-1, -1};
    char path[64];
    for (int n = 0; n < 2; ++n) {
        std::snprintf(path, sizeof path, "/proc/%ld/ns/%s", pid, kinds[n]);
        fds[n] = open(path, O_RDONLY | O_CLOEXEC);
        if (fds[n] == -1) {
            std::snprintf(why, sizeof why, "cannot open %s: %s", path, std::strerror(errno));
            return why;
        }
    }
    std::snprintf(path, sizeof path, "/proc/%ld/root", pid);
    const int root = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root == -1) {
        std::snprintf(why, sizeof why, "cannot open %s: %s", path, std::strerror(errno));
        return why;
    }
    const status::Anchor anchor = status::find_anchor_below(root);
    close(root);
    // Only the inventory's child is born in the target's pid namespace:
    // whatever this process starts afterwards (a sanitizer's helper, say)
    // is of its own again.
    const int own_pids = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    if (own_pids == -1) {
        std::snprintf(why, sizeof why, "cannot open /proc/self/ns/pid: %s", std::strerror(errno));
        return why;
    }
    const status::Namespaces ns = namespaces_of_target(pid);
    for (int n = 0; n < 2; ++n) {
        if (setns(fds[n], types[n]) != 0) {
            std::snprintf(why, sizeof why, "cannot join the %s namespace of pid %ld: %s", kinds[n], pid,
                          std::strerror(errno));
            return why;
        }
        close(fds[n]);
    }
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) {
        std::snprintf(why, sizeof why, "pipe: %s", std::strerror(errno));
        return why;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == -1) {
        std::snprintf(why, sizeof why, "fork: %s", std::strerror(errno));
        return why;
    }
    if (child == 0) {
        close(answer[0]);
        if (!keep_only_the_answer(answer[1])) std::_Exit(2);
        take_target_inventory(ns, anchor);
    }
    close(answer[1]);
    if (setns(own_pids, CLONE_NEWPID) != 0) {
        kill(child, SIGKILL);
        std::snprintf(why, sizeof why, "cannot return to its own pid namespace: %s", std::strerror(errno));
        return why;
    }
    close(own_pids);
    return await_inventory(child, answer[0], pid);
}

}  // namespace

int main(int argc, char **argv) {
    // A reader that has gone is an error to report, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    enum { kVersionOption = 256 };
    const option options[] = {{"json", no_argument, nullptr, 'j'},
                              {"prometheus", no_argument, nullptr, 'p'},
                              {"output", required_argument, nullptr, 'o'},
                              {"target", required_argument, nullptr, 't'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, kVersionOption},
                              {nullptr, 0, nullptr, 0}};
    Format format = Format::text;
    const char *output = nullptr;
    long target = 0;
    for (int option; (option = getopt_long(argc, argv, "jpo:t:h", options, nullptr)) != -1;) {
        switch (option) {
        case 'j': format = Format::json; break;
        case 'p': format = Format::prometheus; break;
        case 'o': output = optarg; break;
        case 't': {
            char *end = nullptr;
            errno = 0;
            target = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || target <= 0) {
                std::fprintf(stderr, "zizirive-status: not a pid: '%s'\n", optarg);
                return status::kCannotInspect;
            }
            break;
        }
        case 'h': std::fputs(kUsage, stdout); return written("the help") ? 0 : status::kCannotInspect;
        case kVersionOption:
            std::puts("zizirive-status (zizirive) " ZIZIRIVE_VERSION);
            return written("the version") ? 0 : status::kCannotInspect;
        default:
            std::fputs("Try 'zizirive-status --help' for more information.\n", stderr);
            return status::kCannotInspect;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr,
                     "zizirive-status: unexpected argument '%s'\n"
                     "Try 'zizirive-status --help' for more information.\n",
                     argv[optind]);
        return status::kCannotInspect;
    }

    OutputFile file;
    if (output != nullptr && !open_output(output, file)) return status::kCannotInspect;
    status::Inventory &inventory = g_inventory;
    if (target != 0) {
        if (const char *why = inspect_target(target); why != nullptr)
            return fail_inspection(why, namespaces_of_target(target), format, file);
    } else {
        status::begin_inventory(inventory, status::namespaces_of("self", 0));
        status::take_inventory(inventory, status::find_anchor());
    }
    // Without any anchor there is nothing to inspect, and that is known.
    const bool inspected = status::keys_decided(inventory);
    status::predict(inventory);
    if (!inspected) {
        std::fprintf(stderr, "zizirive-status: %s\n", inventory.anchor_error);
    } else {
        for (std::size_t n = 0; n < inventory.warning_count; ++n)
            if (status::leaves_gap(inventory.warnings[n].kind))
                std::fprintf(stderr, "zizirive-status: %s\n", inventory.warnings[n].text);
    }
    if (!emit(inventory, format, inspected, file)) return status::kCannotInspect;
    return inspected ? status::exit_status(inventory) : status::kCannotInspect;
}

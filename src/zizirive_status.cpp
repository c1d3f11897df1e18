// zizirive-status: shows what the Client daemon and its clients left in
// the IPC namespace, whose it is, and what a zizirive run by the same
// caller would do to it, without changing anything.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "status_inventory.h"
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
    "  -t, --target PID   inspect the IPC, mount and pid namespaces of process PID\n"
    "  -h, --help         print this help and exit\n"
    "      --version      print the version and exit\n"
    "\n"
    "Exit status: 0 nothing is left over; 1 a default run would remove or free\n"
    "something; 2 something could not be inspected or predicted, or the command\n"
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

void print_report(const status::Inventory &inventory, Format format, bool anchor_usable, std::FILE *out) {
    switch (format) {
    case Format::json: status::print_json(inventory, out); break;
    case Format::prometheus: status::print_prometheus(inventory, out); break;
    case Format::text:
        if (anchor_usable) status::print_text(inventory, out);
        break;
    }
}

// Writes the report to a new file in path's folder, then renames it over
// path: a reader (a scraper, say) sees the old file or the new one, never
// half of one. False, having said why, when it could not.
bool write_atomically(const char *path, const status::Inventory &inventory, Format format, bool anchor_usable) {
    char temporary[4096];
    if (std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path) >= static_cast<int>(sizeof temporary)) {
        std::fprintf(stderr, "zizirive-status: %s: the name is too long\n", path);
        return false;
    }
    const int fd = mkstemp(temporary);
    if (fd == -1) {
        std::fprintf(stderr, "zizirive-status: cannot make a file beside %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::FILE *out = fdopen(fd, "w");
    bool done = out != nullptr;
    if (done) {
        print_report(inventory, format, anchor_usable, out);
        done = std::fflush(out) == 0 && std::ferror(out) == 0 && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    }
    const int err = errno;
    if (out != nullptr ? std::fclose(out) != 0 : close(fd) != 0) done = false;
    if (done && rename(temporary, path) == 0) return true;
    std::fprintf(stderr, "zizirive-status: writing %s: %s\n", path, std::strerror(done ? errno : err));
    unlink(temporary);
    return false;
}

// Joins the IPC, mount and pid namespaces of pid, and takes its root
// directory (a chrooted daemon's anchor is below its own root, not the
// mount namespace's), then forks: the child, in that pid namespace, goes
// on and returns true; the parent waits for it and ends with its exit
// status. False, having said why, when it cannot.
bool join_namespaces_of(long pid) {
    const char *kinds[] = {"ipc", "pid", "mnt"};  // the mount namespace last: it changes /proc
    const int types[] = {CLONE_NEWIPC, CLONE_NEWPID, CLONE_NEWNS};
    int fds[3] = {-1, -1, -1};
    char path[64];
    for (int n = 0; n < 3; ++n) {
        std::snprintf(path, sizeof path, "/proc/%ld/ns/%s", pid, kinds[n]);
        fds[n] = open(path, O_RDONLY | O_CLOEXEC);
        if (fds[n] == -1) {
            std::fprintf(stderr, "zizirive-status: cannot open %s: %s\n", path, std::strerror(errno));
            return false;
        }
    }
    std::snprintf(path, sizeof path, "/proc/%ld/root", pid);
    const int root = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root == -1) {
        std::fprintf(stderr, "zizirive-status: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    for (int n = 0; n < 3; ++n) {
        if (setns(fds[n], types[n]) != 0) {
            std::fprintf(stderr, "zizirive-status: cannot join the %s namespace of pid %ld: %s\n", kinds[n], pid,
                         std::strerror(errno));
            return false;
        }
        close(fds[n]);
    }
    if (fchdir(root) != 0 || chroot(".") != 0 || chdir("/") != 0) {
        std::fprintf(stderr, "zizirive-status: cannot take the root directory of pid %ld: %s\n", pid,
                     std::strerror(errno));
        return false;
    }
    close(root);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == -1) {
        std::fprintf(stderr, "zizirive-status: fork: %s\n", std::strerror(errno));
        return false;
    }
    if (child == 0) return true;
    int status = 0;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : status::kCannotInspect);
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
        case 'h':
            std::fputs(kUsage, stdout);
            return written("the help") ? 0 : status::kCannotInspect;
        case kVersionOption:
            std::puts("zizirive-status (zizirive) " ZIZIRIVE_VERSION);
            return written("the version") ? 0 : status::kCannotInspect;
        default:
            std::fputs("Try 'zizirive-status --help' for more information.\n", stderr);
            return status::kCannotInspect;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "zizirive-status: unexpected argument '%s'\n"
                             "Try 'zizirive-status --help' for more information.\n", argv[optind]);
        return status::kCannotInspect;
    }

    if (target != 0 && !join_namespaces_of(target)) return status::kCannotInspect;
    status::Inventory &inventory = g_inventory;
    const bool anchor_usable = status::take_inventory(inventory, target);
    if (!anchor_usable) {
        std::fprintf(stderr, "zizirive-status: %s\n", inventory.anchor_error);
    } else {
        for (std::size_t n = 0; n < inventory.warning_count; ++n)
            if (status::leaves_gap(inventory.warnings[n].kind)) std::fprintf(stderr, "zizirive-status: %s\n", inventory.warnings[n].text);
    }
    if (output != nullptr) {
        if (!write_atomically(output, inventory, format, anchor_usable)) return status::kCannotInspect;
    } else {
        // A report of thousands of rows in a few writes.
        static char buffer[1 << 16];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        print_report(inventory, format, anchor_usable, stdout);
        if (!written("the report")) return status::kCannotInspect;
    }
    return anchor_usable ? status::exit_status(inventory) : status::kCannotInspect;
}

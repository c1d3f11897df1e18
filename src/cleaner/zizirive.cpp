// zizirive: removes the System V IPC resources that the Client daemon and
// its client applications leave behind when they end abnormally.
//
// main runs the whole tool in one pass: the banner, the options from the
// last argument to the first, the fixed resources, the process table, and
// the completion line. The options steer the stages through the run state.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "ipc_cleanup.h"

std::int32_t DEBUG = 0;
std::int32_t delete_mem = kNonDestructive;
std::int32_t *pProcessTab = nullptr;

namespace {

constexpr char kVersion[] = "02000000";

// The manual page, each line padded to 79 columns when printed.
constexpr const char *kManualPage[] = {
    "zizirive(1)                      User Commands                     zizirive(1)",
    "",
    "NAME",
    "       zizirive - remove Client daemon IPCS resources",
    "",
    "SYNOPSIS",
    "       zizirive [-v|-d]",
    "",
    "DESCRIPTION",
    "       zizirive removes Client daemon IPCS resources. The default operating",
    "       mode for zizirive is to only attempt to remove orphaned resources.",
    "       These orphans may be from terminated Client daemon applications or from",
    "       a previous execution of a Client daemon that did not terminate cleanly.",
    "",
    "       -v     verbose mode",
    "",
    "       -d     destructive mode.  An attempt is made to remove all Client",
    "              daemon resources, even if the Client daemon is still active.",
    "              If successful, the Client daemon will be forced to terminate",
    "              and its DaemonAbend processing will execute.  This option also",
    "              enables verbose mode.",
    "",
    "COPYRIGHT",
    "       Copyright (c) 2026 the zizirive authors.",
    "",
    "       zizirive is free software under the MIT License: anyone may use, copy,",
    "       modify, merge, publish and distribute it, keeping this notice.",
    "",
    "       THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND. See",
    "       the LICENSE file that comes with zizirive for the full terms of the",
    "       MIT License.",
    "                                                                   zizirive(1)",
    "(END)",
};

void displayHeader() {
    std::printf("\n\tZIZIRIVE - Client daemon shared memory cleanup program\n");
    char version[32];
    std::snprintf(version, sizeof version, "\tVersion: %s\n", kVersion);
    std::printf("%s", version);
    std::printf("\tCopyright (c) 2026 the zizirive authors. MIT License.\n");
}

[[noreturn]] void displayHelp() {
    std::printf("\n\n");
    for (const char *line : kManualPage) std::printf("%-79s\n", line);
    std::exit(0);
}

// Only the byte after the prefix counts: -verbose is -v, -vd is -v.
int parsearg(const char *arg) {
    const auto c0 = static_cast<unsigned char>(arg[0]);
    if (c0 == '-' || c0 == '/') {
        const auto c1 = static_cast<unsigned char>(arg[1]);
        switch (c1) {
        case 'V':
        case 'v':
            std::printf("\nVerbose mode active\n");
            DEBUG = 1;
            return 0;
        case 'D':
        case 'd':
            std::printf("\nDestructive mode active\n");
            delete_mem = kDestructive;
            DEBUG = 1;
            return 0;
        case '?': displayHelp();
        default:
            // A bare prefix prints its terminating NUL between the quotes.
            std::printf("zizirive: invalid option '%c'\n", c1);
            return -1;
        }
    }
    if (c0 == '?') displayHelp();
    std::printf("zizirive: invalid option '%s'\n", arg);
    return -1;
}

// From the last argument to the first, stopping at the first rejection;
// argv[0] is never looked at. Returns 0, or -1 after a rejection.
int read_options(int argc, char **argv) {
    int status = 0;
    for (int i = argc - 1; i >= 1 && status == 0; --i) status = parsearg(argv[i]);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // A reader that goes away (zizirive -d | head) must not end the process
    // in the middle of a cleanup: output then fails quietly and the run
    // goes on to the end.
    std::signal(SIGPIPE, SIG_IGN);
    // A stop asked for during a run (Ctrl-C, systemd's stop, a closed
    // terminal) waits until the run is over and its trace is out: a run cut
    // short would have removed queues that no line names, and cut its last
    // line. SIGKILL still stops it at once, a write stuck on a full pipe too.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, stop);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    displayHeader();
    const int status = read_options(argc, argv);
    if (status == 0) {
        if (DEBUG != 0) std::printf("Attempting to clean Semaphores...\n");
        SharedMemClean();
        if (DEBUG != 0) std::printf("Attempting to clean IPC queues...\n");
        IPCClean();
        std::printf("\n  VURIRAZ cleanup complete.\n");
    }
    // The stop that was held, if any, ends the process here, its trace out.
    std::fflush(stdout);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    std::exit(status);
}

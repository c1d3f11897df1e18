// zizirive-status: shows what the Client daemon and its clients left in
// the IPC namespace, whose it is, and what a zizirive run would do to it,
// without changing anything.
//
// Exit status: 0 when a default run would change nothing and no stranded
// queue exists, 1 when it would, or one exists, 2 when the namespace could
// not be inspected or the command line is wrong.
#include <cstdio>
#include <getopt.h>

#include "status_inventory.h"
#include "status_report.h"

#ifndef ZIZIRIVE_VERSION
#define ZIZIRIVE_VERSION "unknown"
#endif

namespace {

constexpr int kNothingToDo = 0;
constexpr int kSomethingToDo = 1;
constexpr int kCannotInspect = 2;

constexpr char kUsage[] =
    "Usage: zizirive-status [--json]\n"
    "Show the Client daemon's System V IPC resources under /var/xarncli/shared,\n"
    "the clients in its process table, and what a zizirive run would remove.\n"
    "Nothing is changed.\n"
    "\n"
    "  -j, --json     print one JSON object in place of the tables\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 a default run would change nothing and no stranded queue\n"
    "exists; 1 it would, or one exists; 2 it could not inspect (the reason is\n"
    "on standard error). See zizirive-status(1).\n";

// The inventory is big (every slot of the table): it lives in static storage.
status::Inventory g_inventory;

}  // namespace

int main(int argc, char **argv) {
    enum { kVersionOption = 256 };
    const option options[] = {{"json", no_argument, nullptr, 'j'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, kVersionOption},
                              {nullptr, 0, nullptr, 0}};
    bool json = false;
    for (int option; (option = getopt_long(argc, argv, "jh", options, nullptr)) != -1;) {
        switch (option) {
        case 'j': json = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case kVersionOption: std::puts("zizirive-status (zizirive) " ZIZIRIVE_VERSION); return 0;
        default: std::fputs("Try 'zizirive-status --help' for more information.\n", stderr); return kCannotInspect;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "zizirive-status: unexpected argument '%s'\n"
                             "Try 'zizirive-status --help' for more information.\n", argv[optind]);
        return kCannotInspect;
    }

    status::Inventory &inventory = g_inventory;
    const bool inspected = status::take_inventory(inventory);
    if (!inspected) {
        std::fprintf(stderr, "zizirive-status: %s\n",
                     inventory.anchor_error[0] != '\0' ? inventory.anchor_error : inventory.failure);
        if (json) status::print_json(inventory, stdout);
    } else if (json) {
        status::print_json(inventory, stdout);
    } else {
        status::print_text(inventory, stdout);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("zizirive-status: writing the report");
        return kCannotInspect;
    }
    if (!inspected) return kCannotInspect;
    return inventory.would_clean ? kSomethingToDo : kNothingToDo;
}

// clientd-sim: a stand-in for the Client daemon, for demonstrations and
// tests. It makes, in the current IPC namespace, what a crashed daemon
// leaves behind, and shows that state without changing it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>

#include "clientd/scenario.h"

namespace {

constexpr char kUsage[] =
    "usage: clientd-sim crash [--fixed] [--requester] [--no-table | --reuse-table] [--table-bytes N]\n"
    "                         [--mode OCTAL] [--live N] [--gone N] [--gone-without-queue N]\n"
    "                         [--slot INDEX=VALUE]... [--hold]\n"
    "       clientd-sim status\n"
    "       clientd-sim end\n"
    "       clientd-sim churn [--seconds S] [--live N] [--seed N]\n"
    "\n"
    "crash   makes the anchor if missing, and what a crashed Client daemon leaves:\n"
    "        --fixed       the LaunchWait and RequesterWait semaphores and the\n"
    "                      StatsFileMap and SrvrStatsFileMap segments\n"
    "        --requester   the requester queue\n"
    "        the process table (4000 bytes unless --table-bytes, none with --no-table;\n"
    "        --reuse-table writes into the existing one, as a restarted daemon does),\n"
    "        live clients (sleeping until `clientd-sim end`), gone clients with\n"
    "        their queues and gone clients without one, each in a slot of the table;\n"
    "        --slot writes a raw value into a slot; --mode sets every object's mode;\n"
    "        --hold then runs on as the daemon does, its table attached and its live\n"
    "        clients its children, until it is killed\n"
    "status  prints each resource, present or absent, and every non-zero slot;\n"
    "        it creates and changes nothing\n"
    "end     ends the live clients registered in the table\n"
    "churn   acts as a running daemon on the existing table for S seconds (5):\n"
    "        keeps about N clients (20) alive, starting new ones and ending\n"
    "        others cleanly or by crashing, and counts every live client found\n"
    "        without its slot or its queue; stops early if the table is removed\n";

// Usage errors exit with 2, apart from the 1 that main returns for a thrown error or for churn
// violations.
[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "clientd-sim: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// Strict parse: errno is cleared first because strtoul only sets it on failure, and empty text or
// any trailing character is refused; --mode passes base 8, every other option base 10.
unsigned long number(const char *text, int base) {
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, base);
    if (errno != 0 || end == text || *end != '\0') usage_error(std::string("not a number: ") + text);
    return value;
}

// Order matters: a client's position in scenario.clients decides its table slot.
void add_clients(clientd::Scenario &scenario, clientd::Client kind, unsigned long count) {
    scenario.clients.insert(scenario.clients.end(), count, kind);
}

// Live and gone clients alternate in the table, as after a real crash.
void interleave(clientd::Scenario &scenario, unsigned long live, unsigned long gone, unsigned long bare) {
    // Runs max(live, gone, bare) rounds, each adding up to one gone, one live and one queueless
    // client in that order; live 2, gone 3, bare 1 gives gone, live, bare, gone, live, gone, and
    // make_crash then gives the n-th client the slot client_slot(n).
    for (unsigned long n = 0; n < live || n < gone || n < bare; ++n) {
        if (n < gone) add_clients(scenario, clientd::Client::gone, 1);
        if (n < live) add_clients(scenario, clientd::Client::live, 1);
        if (n < bare) add_clients(scenario, clientd::Client::gone_without_queue, 1);
    }
}

// Options start at argv[2], after the command; whether --hold was given comes back through hold,
// not the Scenario.
clientd::Scenario parse_crash(int argc, char **argv, bool &hold) {
    clientd::Scenario scenario;
    hold = false;
    unsigned long live = 0;
    unsigned long gone = 0;
    unsigned long bare = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Consumes the following argument as this option's value and advances i past it, so the
        // loop never reads that value as an option; an option given last has no value and is a
        // usage error.
        auto take = [&]() {
            if (value == nullptr) usage_error(arg + " needs a value");
            ++i;
            return value;
        };
        if (arg == "--fixed")
            scenario.resources.insert(scenario.resources.end(), clientd::kFixedResources.begin(),
                                      clientd::kFixedResources.end());
        else if (arg == "--requester")
            scenario.resources.push_back(clientd::kRequesterQueue);
        else if (arg == "--no-table")
            scenario.table = false;
        else if (arg == "--reuse-table")
            scenario.reuse_table = true;
        else if (arg == "--hold")
            hold = true;
        else if (arg == "--table-bytes")
            scenario.table_bytes = number(take(), 10);
        else if (arg == "--mode")
            scenario.mode = static_cast<mode_t>(number(take(), 8) & 0777U);
        else if (arg == "--live")
            live = number(take(), 10);
        else if (arg == "--gone")
            gone = number(take(), 10);
        else if (arg == "--gone-without-queue")
            bare = number(take(), 10);
        else if (arg == "--slot") {
            const std::string entry = take();
            const std::size_t eq = entry.find('=');
            if (eq == std::string::npos) usage_error("--slot wants INDEX=VALUE");
            const unsigned long slot = number(entry.substr(0, eq).c_str(), 10);
            // The value goes through strtol, so it may be negative, and is narrowed to 32 bits.
            const long pid = std::strtol(entry.c_str() + eq + 1, nullptr, 10);
            if (slot >= clientd::kTableSlots) usage_error("slot index beyond 999");
            scenario.raw_slots.emplace_back(slot, static_cast<std::int32_t>(pid));
        } else
            usage_error("unknown argument " + arg);
    }
    // Each client takes a slot of its own, so together they cannot outnumber the slots.
    if (live + gone + bare > clientd::kTableSlots) usage_error("more clients than slots");
    // hold_table attaches the process table, which does not exist with --no-table.
    if (hold && !scenario.table) usage_error("--hold needs the table");
    // Without --hold, live clients call setsid and outlive this process; with it they get SIGKILL
    // when the holder dies, so killing the holder ends them too.
    scenario.detach_live = !hold;
    // Interleaving happens after every option is read, so --live, --gone and --gone-without-queue
    // may come in any order.
    interleave(scenario, live, gone, bare);
    return scenario;
}

// Every option here takes a value; options not given keep their ChurnOptions defaults, and
// --seconds accepts only whole numbers.
clientd::ChurnOptions parse_churn(int argc, char **argv) {
    clientd::ChurnOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage_error(arg + " needs a value");
        const char *value = argv[++i];
        if (arg == "--seconds")
            options.seconds = static_cast<double>(number(value, 10));
        else if (arg == "--live")
            options.live_target = number(value, 10);
        else if (arg == "--seed")
            options.seed = static_cast<unsigned>(number(value, 10));
        else
            usage_error("unknown argument " + arg);
    }
    return options;
}

}  // namespace

// Exit status is 2 for usage errors, 1 for a thrown error or churn violations, and 0 otherwise.
int main(int argc, char **argv) {
    if (argc < 2) usage_error("no command");
    const std::string command = argv[1];
    try {
        if (command == "crash") {
            bool hold = false;
            // make_crash throws when run in the machine's own IPC namespace or when an object
            // cannot be made; the catch below turns that into status 1.
            const clientd::Crash crash = clientd::make_crash(parse_crash(argc, argv, hold));
            std::printf("clientd-sim: crashed daemon left %zu live and %zu gone clients\n", crash.live.size(),
                        crash.gone.size());
            if (hold) {
                clientd::hold_table();
                // Printed only after the attach succeeded and flushed before blocking, so a reader
                // of this output knows the table is held.
                std::printf("clientd-sim: holding the table\n");
                std::fflush(stdout);
                // pause returns after each handled signal, so the loop keeps the process, and its
                // attach, until a signal kills it.
                for (;;) pause();
            }
        } else if (command == "status" && argc == 2) {
            clientd::print_status(stdout);
        } else if (command == "churn") {
            const clientd::ChurnReport report = clientd::churn(parse_churn(argc, argv));
            std::printf("clientd-sim: %zu clients started, %zu ended cleanly, %zu crashed, %zu violations%s\n",
                        report.started, report.ended, report.crashed, report.violations,
                        report.table_removed ? ", table removed" : "");
            // A violation is a live client found without its slot or its queue; any at all makes
            // the exit status 1.
            return report.violations == 0 ? 0 : 1;
        } else if (command == "end" && argc == 2) {
            // The count is of clients signalled; end_live_clients only warns on stderr about those
            // not yet reaped.
            std::printf("clientd-sim: ended %d live clients\n", clientd::end_live_clients());
        } else {
            usage_error("unknown command " + command);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "clientd-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}

// Times whole zizirive processes against two reference programs: the
// floor (the system calls a quiet default run needs, nothing else) and a
// program that only exits. Every run finds the same scenario, rebuilt
// untimed before it: the four fixed resources, the requester queue, and a
// table with the given occupancy, half gone clients with queues and half
// live clients. The three programs take turns within each round (paired
// runs); medians and the ratios zizirive/floor are printed as a table and
// drawn as an SVG plot.
//
// Must run as pid 1 of private IPC, mount and pid namespaces with a tmpfs
// on /var (scripts/bench arranges it); it removes only the objects of its
// own scenarios, by their keys.
#include <algorithm>
#include <sys/prctl.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "clientd/scenario.h"

namespace {

using clientd::Kind;

struct Program {
    const char *name;
    std::string path;
    std::vector<std::string> args = {};
};

struct Sample {
    double wall_us;
    double cpu_us;
};

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "bench-driver: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Removes the object of kind under key, if there is one. The driver
// removes the objects of its own scenarios alone, by their keys, never
// another program's, even in the namespace it made.
void remove_by_key(Kind kind, key_t key) {
    if (key == IPC_PRIVATE || key == static_cast<key_t>(-1)) return;
    const std::optional<int> id = clientd::find_object(kind, key);
    if (!id) return;
    switch (kind) {
    case Kind::semaphore: semctl(*id, 0, IPC_RMID); break;
    case Kind::shmem: shmctl(*id, IPC_RMID, nullptr); break;
    case Kind::queue: msgctl(*id, IPC_RMID, nullptr); break;
    }
}

// What the scenario of crash is made of: the six resources and the queue
// of each of its clients.
void remove_scenario(const clientd::Crash &crash) {
    for (const clientd::Resource &resource : clientd::kResources)
        remove_by_key(resource.kind, clientd::resource_key(resource));
    for (const std::vector<std::int32_t> *pids : {&crash.live, &crash.gone, &crash.queues})
        for (const std::int32_t pid : *pids) remove_by_key(Kind::queue, clientd::client_queue_key(pid));
}

// The unrelated queues of the status benchmark: another program's, as far
// as the inventory knows.
constexpr key_t kFirstUnrelatedKey = 0x51000000;

// The crash of the scenario, made again from the same pids.
void rebuild(const clientd::Crash &crash) {
    remove_scenario(crash);
    for (const clientd::Resource &resource : clientd::kFixedResources) {
        const key_t key = clientd::resource_key(resource);
        const int made =
            resource.kind == Kind::semaphore ? semget(key, 1, IPC_CREAT | 0666) : shmget(key, 4096, IPC_CREAT | 0666);
        if (made == -1) die(std::string("creating ") + resource.name);
    }
    if (msgget(clientd::resource_key(clientd::kRequesterQueue), IPC_CREAT | 0666) == -1) die("requester queue");
    for (const std::int32_t pid : crash.queues)
        if (msgget(clientd::client_queue_key(pid), IPC_CREAT | 0666) == -1) die("client queue");
    if (shmget(clientd::resource_key(clientd::kProcessTable), clientd::kTableBytes, IPC_CREAT | 0666) == -1)
        die("process table");
    clientd::write_slots(crash.slots);
}

// Child side: program with its arguments.
[[noreturn]] void exec_program(const Program &program) {
    std::vector<char *> argv{const_cast<char *>(program.name)};
    for (const std::string &arg : program.args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.path.c_str(), argv.data());
    _exit(127);
}

Sample run(const Program &program, int devnull) {
    const double start = now_us();
    const pid_t pid = fork();
    if (pid == -1) die("fork");
    if (pid == 0) {
        dup2(devnull, 1);
        exec_program(program);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
    const double wall = now_us() - start;
    // zizirive-status says by its exit status what is left over.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        std::fprintf(stderr, "bench-driver: %s failed\n", program.name);
        std::exit(1);
    }
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return {wall, cpu};
}

// After a run, only what a correct run leaves: the table, the requester
// queue and the live clients' queues.
void check_cleaned(const Program &program, const clientd::Crash &crash) {
    const std::size_t left = clientd::list_objects().size();
    const std::size_t expected = 2 + crash.live.size();
    if (left != expected) {
        std::fprintf(stderr, "bench-driver: after %s, %zu objects instead of %zu\n", program.name, left, expected);
        std::exit(1);
    }
}

// The scenario's clients are made by a keeper process and stay its
// children: the kernel's wait and exit paths walk a parent's children, and
// the timed programs must not pay for the live clients in the driver's list.
struct Keeper {
    pid_t pid;
    clientd::Crash crash;
};

template <typename T>
void send_vector(int fd, const std::vector<T> &values) {
    const std::size_t n = values.size();
    if (write(fd, &n, sizeof n) != sizeof n ||
        write(fd, values.data(), n * sizeof(T)) != static_cast<ssize_t>(n * sizeof(T)))
        _exit(3);
}

template <typename T>
std::vector<T> receive_vector(int fd) {
    std::size_t n = 0;
    if (read(fd, &n, sizeof n) != sizeof n) die("reading from the keeper");
    std::vector<T> values(n);
    std::size_t got = 0;
    while (got < n * sizeof(T)) {
        const ssize_t part = read(fd, reinterpret_cast<char *>(values.data()) + got, n * sizeof(T) - got);
        if (part <= 0) die("reading from the keeper");
        got += static_cast<std::size_t>(part);
    }
    return values;
}

Keeper start_keeper(const clientd::Scenario &scenario) {
    int channel[2];
    if (pipe(channel) == -1) die("pipe");
    const pid_t pid = fork();
    if (pid == -1) die("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(channel[0]);
        try {
            const clientd::Crash crash = clientd::make_crash(scenario);
            send_vector(channel[1], crash.live);
            send_vector(channel[1], crash.gone);
            send_vector(channel[1], crash.queues);
            send_vector(channel[1], crash.slots);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "bench-driver: keeper: %s\n", error.what());
            _exit(2);
        }
        close(channel[1]);
        for (;;) pause();
    }
    close(channel[1]);
    Keeper keeper{pid, {}};
    keeper.crash.live = receive_vector<std::int32_t>(channel[0]);
    keeper.crash.gone = receive_vector<std::int32_t>(channel[0]);
    keeper.crash.queues = receive_vector<std::int32_t>(channel[0]);
    keeper.crash.slots = receive_vector<std::int32_t>(channel[0]);
    close(channel[0]);
    return keeper;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Fit {
    double slope, intercept, r2;
};

Fit fit_line(const std::vector<double> &x, const std::vector<double> &y) {
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / n;
    double ss_res = 0, ss_tot = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double e = y[i] - (slope * x[i] + intercept);
        ss_res += e * e;
        ss_tot += (y[i] - sy / n) * (y[i] - sy / n);
    }
    return {slope, intercept, ss_tot == 0 ? 1 : 1 - ss_res / ss_tot};
}

void write_svg(const std::string &path, const std::vector<double> &occupancy,
               const std::vector<std::array<double, 3>> &wall, const std::array<Program, 3> &programs) {
    const double width = 640, height = 400, left = 70, right = 150, top = 30, bottom = 50;
    double max_y = 0;
    for (const auto &row : wall)
        for (const double v : row) max_y = std::max(max_y, v);
    max_y *= 1.1;
    auto px = [&](double x) { return left + x / 1000.0 * (width - left - right); };
    auto py = [&](double y) { return height - bottom - y / max_y * (height - top - bottom); };
    static const char *const colours[] = {"#c0392b", "#2471a3", "#7f8c8d"};
    std::ofstream svg(path);
    svg << "<svg xmlns='http://www.w3.org/2000/svg' width='" << width << "' height='" << height
        << "' font-family='sans-serif' font-size='12'>\n<rect width='100%' height='100%' fill='white'/>\n";
    svg << "<text x='" << left << "' y='18' font-size='14'>zizirive against the system-call floor "
        << "(median wall time per run)</text>\n";
    svg << "<line x1='" << left << "' y1='" << py(0) << "' x2='" << px(1000) << "' y2='" << py(0)
        << "' stroke='black'/>\n<line x1='" << left << "' y1='" << py(0) << "' x2='" << left << "' y2='" << top
        << "' stroke='black'/>\n";
    for (const double x : occupancy)
        svg << "<text x='" << px(x) << "' y='" << py(0) + 18 << "' text-anchor='middle'>" << x << "</text>\n";
    svg << "<text x='" << px(500) << "' y='" << height - 10 << "' text-anchor='middle'>occupied slots</text>\n";
    for (int i = 0; i <= 4; ++i) {
        const double y = max_y * i / 4;
        svg << "<text x='" << left - 6 << "' y='" << py(y) + 4 << "' text-anchor='end'>" << static_cast<int>(y)
            << "</text>\n";
    }
    svg << "<text x='14' y='" << (top + height - bottom) / 2 << "' transform='rotate(-90 14 "
        << (top + height - bottom) / 2 << ")' text-anchor='middle'>microseconds</text>\n";
    for (std::size_t p = 0; p < programs.size(); ++p) {
        svg << "<polyline fill='none' stroke-width='2' stroke='" << colours[p] << "' points='";
        for (std::size_t i = 0; i < occupancy.size(); ++i) svg << px(occupancy[i]) << ',' << py(wall[i][p]) << ' ';
        svg << "'/>\n";
        for (std::size_t i = 0; i < occupancy.size(); ++i)
            svg << "<circle r='3' fill='" << colours[p] << "' cx='" << px(occupancy[i]) << "' cy='" << py(wall[i][p])
                << "'/>\n";
        const double ly = top + 20 + static_cast<double>(p) * 20;
        svg << "<line x1='" << width - right + 15 << "' y1='" << ly << "' x2='" << width - right + 40 << "' y2='" << ly
            << "' stroke-width='2' stroke='" << colours[p] << "'/><text x='" << width - right + 45 << "' y='" << ly + 4
            << "'>" << programs[p].name << "</text>\n";
    }
    svg << "</svg>\n";
}

struct Medians {
    std::array<double, 3> wall;
    std::array<double, 3> cpu;
    // Of the first program's time over the second's in the same round: a
    // change of the machine's speed between rounds moves both alike.
    double wall_ratio;
    double cpu_ratio;
};

// Paired runs: in each round the three programs take turns, each round
// starting one further along. untimed(p) runs before program p's run,
// checked(round, p) after it.
template <typename Untimed, typename Checked>
Medians paired_medians(const std::array<Program, 3> &programs, int rounds, int devnull, Untimed &&untimed,
                       Checked &&checked) {
    std::array<std::vector<double>, 3> wall, cpu;
    std::vector<double> wall_ratios, cpu_ratios;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < programs.size(); ++turn) {
            const std::size_t p = (turn + static_cast<std::size_t>(round)) % programs.size();
            untimed(p);
            const Sample sample = run(programs[p], devnull);
            checked(round, p);
            wall[p].push_back(sample.wall_us);
            cpu[p].push_back(sample.cpu_us);
        }
        wall_ratios.push_back(wall[0].back() / wall[1].back());
        cpu_ratios.push_back(cpu[0].back() / cpu[1].back());
    }
    Medians medians{};
    for (std::size_t p = 0; p < programs.size(); ++p) {
        medians.wall[p] = median(wall[p]);
        medians.cpu[p] = median(cpu[p]);
    }
    medians.wall_ratio = median(wall_ratios);
    medians.cpu_ratio = median(cpu_ratios);
    return medians;
}

// How many bytes program writes to its standard output.
std::size_t output_bytes(const Program &program) {
    int ends[2];
    if (pipe(ends) == -1) die("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ends[1], 1);
        exec_program(program);
    }
    close(ends[1]);
    std::size_t bytes = 0;
    char buffer[65536];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) bytes += static_cast<std::size_t>(got);
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    return bytes;
}

// zizirive-status in each format against its floor (the same system calls
// and as many bytes written) and against ipcs -a, on 1000 occupied slots,
// half gone clients with queues and half live, and 1000, then 30900,
// unrelated queues (with the clients' 1000, about msgmni's 32000). Nothing
// changes between runs: the inventory only reads.
int bench_status(const std::string &status, const std::string &floor, const std::string &ipcs, int rounds) {
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    clientd::make_anchor();
    clientd::Scenario scenario;
    for (std::size_t n = 0; n < 500; ++n) {
        scenario.clients.push_back(clientd::Client::gone);
        scenario.clients.push_back(clientd::Client::live);
    }
    const Keeper keeper = start_keeper(scenario);
    const struct {
        const char *name;
        std::vector<std::string> args;
    } formats[] = {{"table", {}}, {"--json", {"--json"}}, {"--prometheus", {"--prometheus"}}};
    std::printf("%d paired runs; medians in microseconds (wall / cpu); the ratios are medians of each round's\n\n",
                rounds);
    std::printf(
        "| unrelated queues | format | zizirive-status | floor | ipcs -a | status/floor wall | status/floor cpu | "
        "status/ipcs cpu |\n");
    std::printf("|---:|---|---:|---:|---:|---:|---:|---:|\n");
    key_t made = kFirstUnrelatedKey;
    for (const key_t unrelated : {1000, 30900}) {
        for (; made < kFirstUnrelatedKey + unrelated; ++made)
            if (msgget(made, IPC_CREAT | IPC_EXCL | 0600) == -1) die("an unrelated queue");
        for (const auto &format : formats) {
            const Program measured{"zizirive-status", status, format.args};
            const std::size_t bytes = output_bytes(measured);
            const std::array<Program, 3> programs{measured, Program{"status-floor", floor, {std::to_string(bytes)}},
                                                  Program{"ipcs", ipcs, {"-a"}}};
            const Medians medians = paired_medians(
                programs, rounds, devnull, [](std::size_t) {}, [](int, std::size_t) {});
            const std::array<double, 3> &w = medians.wall;
            const std::array<double, 3> &c = medians.cpu;
            std::printf(
                "| %d | %s (%zu bytes) | %6.0f / %6.0f | %6.0f / %6.0f | %6.0f / %6.0f | %.3f | %.3f | %.3f |\n",
                unrelated, format.name, bytes, w[0], c[0], w[1], c[1], w[2], c[2], medians.wall_ratio,
                medians.cpu_ratio, c[0] / c[2]);
            std::fflush(stdout);
        }
    }
    kill(keeper.pid, SIGKILL);
    waitpid(keeper.pid, nullptr, 0);
    remove_scenario(keeper.crash);
    for (key_t key = kFirstUnrelatedKey; key < made; ++key) remove_by_key(Kind::queue, key);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: bench-driver ZIZIRIVE FLOOR EXIT_ONLY [ROUNDS] [SVG]\n"
                     "       bench-driver --status ZIZIRIVE_STATUS STATUS_FLOOR IPCS [ROUNDS]\n");
        return 2;
    }
    // Both benchmarks remove every IPC object they see: only as pid 1 of
    // private namespaces.
    if (getpid() != 1) {
        std::fprintf(stderr, "bench-driver: must run as pid 1 of private namespaces (scripts/bench)\n");
        return 2;
    }
    try {
        clientd::require_private_ipc_namespace();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench-driver: %s\n", error.what());
        return 2;
    }
    if (argc >= 5 && std::string(argv[1]) == "--status")
        return bench_status(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 200);
    const std::array<Program, 3> programs{Program{"zizirive", argv[1]}, Program{"floor", argv[2]},
                                          Program{"exit-only", argv[3]}};
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 200;
    const std::string svg_path = argc > 5 ? argv[5] : "bench.svg";
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    clientd::make_anchor();

    const std::vector<double> occupancy{0, 250, 500, 1000};
    std::vector<std::array<double, 3>> wall_medians, cpu_medians;
    std::printf(
        "%d paired runs per occupancy; medians in microseconds (wall / cpu); the ratios are medians of each "
        "round's\n\n",
        rounds);
    std::printf("| occupied slots | zizirive | floor | exit-only | zizirive/floor wall | zizirive/floor cpu |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|\n");
    for (const double occupied : occupancy) {
        clientd::Scenario scenario;
        const auto half = static_cast<std::size_t>(occupied / 2);
        for (std::size_t n = 0; n < half; ++n) {
            scenario.clients.push_back(clientd::Client::gone);
            scenario.clients.push_back(clientd::Client::live);
        }
        const Keeper keeper = start_keeper(scenario);
        const clientd::Crash &crash = keeper.crash;
        const Medians medians = paired_medians(
            programs, rounds, devnull,
            [&](std::size_t) {
                rebuild(crash);
                // The kernel frees removed objects after a grace period: let
                // that work of the rebuild finish outside the timed run.
                usleep(2000);
            },
            [&](int round, std::size_t p) {
                if (round == 0 && p != 2) check_cleaned(programs[p], crash);
            });
        const std::array<double, 3> &w = medians.wall;
        const std::array<double, 3> &c = medians.cpu;
        wall_medians.push_back(w);
        cpu_medians.push_back(c);
        std::printf("| %4.0f | %6.0f / %6.0f | %6.0f / %6.0f | %6.0f / %6.0f | %.3f | %.3f |\n", occupied, w[0], c[0],
                    w[1], c[1], w[2], c[2], medians.wall_ratio, medians.cpu_ratio);
        std::fflush(stdout);
        kill(keeper.pid, SIGKILL);  // its clients die with it
        waitpid(keeper.pid, nullptr, 0);
        remove_scenario(crash);
    }
    std::printf(
        "\nLinear fit against occupied slots of the median wall time, whole and beyond start-up\n"
        "(less the exit-only program's):\n");
    for (std::size_t p = 0; p < 2; ++p) {
        std::vector<double> whole;
        std::vector<double> beyond;
        for (const auto &row : wall_medians) {
            whole.push_back(row[p]);
            beyond.push_back(row[p] - row[2]);
        }
        const Fit all = fit_line(occupancy, whole);
        const Fit own = fit_line(occupancy, beyond);
        std::printf(
            "  %-9s whole: %.3f us per slot + %.0f us, r^2 = %.4f; beyond start-up: %.3f us per slot "
            "+ %.0f us, r^2 = %.4f\n",
            programs[p].name, all.slope, all.intercept, all.r2, own.slope, own.intercept, own.r2);
    }
    write_svg(svg_path, occupancy, wall_medians, programs);
    std::printf("\nplot: %s\n", svg_path.c_str());
    return 0;
}

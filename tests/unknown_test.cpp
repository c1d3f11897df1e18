// What cannot be read is never shown as 0, false, none or absent: each
// value that depends on it is unknown in every format ("unknown" in the
// text, null in the JSON, no sample in the metrics), and every other value
// stays as it is. One scenario, read with each part made unreadable.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "json.h"
#include "sandbox.h"

namespace {

using clientd::Client;

// A crash: LaunchWait, a gone client (its queue and slot) and a stranded
// queue (a gone client whose slot was freed).
const clientd::Scenario kCrash = {.resources = {clientd::kLaunchWait},
                                  .clients = {Client::gone, Client::gone},
                                  .raw_slots = {{clientd::client_slot(1), 0}}};

// Which values the unreadable part leaves unknown.
struct Known {
    bool clients;      // the occupied slots and what a run does with each
    bool stranded;     // the stranded queues, their count and sums
    bool would_clean;  // whether a default run removes or frees anything
    bool runs;         // the counts of a default and a -d run (JSON)
    bool refusals;     // the refusals a default run meets, whole (metrics)
};

struct UnknownCase {
    const char *name;
    Known known;
    std::function<void(sandbox::RunOptions &, std::int32_t daemon)> unreadable;
    bool target = false;  // the crash is a daemon's in namespaces of its own, inspected with --target
    bool anchor_missing = false;  // a link that leads nowhere in its place: there, and unusable
    int status = 2;  // a run that cleans for certain says so first (1), whatever else is unknown
};

void PrintTo(const UnknownCase &c, std::ostream *out) { *out << c.name; }

class UnknownValues : public sandbox::Test, public ::testing::WithParamInterface<UnknownCase> {};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_P(UnknownValues, AreNeverZeroOrAbsent) {
    const UnknownCase &c = GetParam();
    std::int32_t daemon = 0;
    if (c.target) {
        sandbox::RunningDaemon running;
        ASSERT_NO_THROW(running = sandbox::start_daemon_in_own_pid_namespace(kCrash, {.own_ipc_namespace = true}));
        daemon = running.pid;
    } else {
        ASSERT_NO_THROW(sandbox::make_crash_inside(kCrash));
    }
    if (c.anchor_missing) {
        ASSERT_NO_FATAL_FAILURE(sandbox::dangle_anchor());
    }
    const Known &k = c.known;
    for (const char *format : {"", "--json", "--prometheus"}) {
        SCOPED_TRACE(*format == '\0' ? "text" : format);
        sandbox::RunOptions options{.program = sandbox::Program::status};
        if (*format != '\0') options.args.push_back(format);
        c.unreadable(options, daemon);
        const sandbox::Result run = sandbox::run_zizirive(options);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string &out = run.out;
        if (*format == '\0') {
            if (!k.runs) {
                EXPECT_EQ(out, "") << "a report of what was not inspected";
                continue;
            }
            EXPECT_EQ(has(out, "(occupied slots of the process table)\n  unknown:"), !k.clients) << out;
            EXPECT_EQ(has(out, "then remove it)\n  unknown:"), !k.stranded) << out;
            if (k.stranded) {
                EXPECT_TRUE(has(out, "ipcrm -q ")) << out;
            }
            EXPECT_EQ(has(out, "would change what cannot be known here"), !k.would_clean) << out;
        } else if (std::string(format) == "--json") {
            json::Value report;
            ASSERT_NO_THROW(report = json::parse(out)) << out;
            EXPECT_EQ(report["clients"].is_null(), !k.clients) << out;
            EXPECT_EQ(report["stranded_queues"].is_null(), !k.stranded) << out;
            EXPECT_EQ(report["stranded_total"].is_null(), !k.stranded) << out;
            if (k.stranded) {
                EXPECT_EQ(report["stranded_total"].number, 1) << out;
            }
            if (k.clients) {
                EXPECT_EQ(report["clients"].array.size(), 1U) << out;
            }
            EXPECT_EQ(report["would_clean"].is_null(), !k.would_clean) << out;
            if (k.would_clean) {
                EXPECT_TRUE(report["would_clean"].boolean) << out;
            }
            EXPECT_EQ(report["default_run"].is_null(), !k.runs) << out;
            EXPECT_EQ(report["destructive_run"].is_null(), !k.runs) << out;
        } else {
            EXPECT_TRUE(has(out, "\nzizirive_inspection_success 0\n")) << out;
            EXPECT_EQ(has(out, "\nzizirive_clients{"), k.clients) << out;
            EXPECT_EQ(has(out, "\nzizirive_client_actions{"), k.clients) << out;
            EXPECT_EQ(has(out, "\nzizirive_stranded_queues 1\n"), k.stranded) << out;
            EXPECT_EQ(has(out, "\nzizirive_stranded_queues"), k.stranded) << out;
            EXPECT_EQ(has(out, "\nzizirive_stranded_queue_messages"), k.stranded) << out;
            EXPECT_EQ(has(out, "\nzizirive_run_would_clean 1\n"), k.would_clean) << out;
            EXPECT_EQ(has(out, "\nzizirive_run_would_clean"), k.would_clean) << out;
            EXPECT_EQ(has(out, "\nzizirive_run_refused_resources{mode=\"default\"}"), k.refusals) << out;
            EXPECT_EQ(has(out, "\nzizirive_run_stranded_queues"), k.refusals) << out;
        }
    }
    if (c.anchor_missing) {
        ASSERT_NO_FATAL_FAILURE(sandbox::bring_anchor_back());
    }
}

void mask(sandbox::RunOptions &options, const char *list) { options.masked_by_file.push_back(list); }

INSTANTIATE_TEST_SUITE_P(
    Parts, UnknownValues,
    ::testing::Values(
        // The gone client's slot is freed in any case: a run cleans.
        UnknownCase{"QueueListMasked", {true, false, true, true, false},
                    [](sandbox::RunOptions &o, std::int32_t) { mask(o, "/proc/sysvipc/msg"); }},
        UnknownCase{"SemaphoreListMasked", {true, true, true, true, false},
                    [](sandbox::RunOptions &o, std::int32_t) { mask(o, "/proc/sysvipc/sem"); }},
        UnknownCase{"SegmentListMasked", {false, false, true, true, false},
                    [](sandbox::RunOptions &o, std::int32_t) { mask(o, "/proc/sysvipc/shm"); }},
        // The report cannot attach the table (the run may): the slots are unknown.
        UnknownCase{"TableUnreadable", {false, false, true, true, false},
                    [](sandbox::RunOptions &o, std::int32_t) { o.env.push_back("ZIZIRIVE_FAULT_SHMAT=13"); },
                    false, false, 1},
        UnknownCase{"AnchorDangling", {false, false, false, false, false}, [](sandbox::RunOptions &, std::int32_t) {},
                    false, true},
        UnknownCase{"TargetGone", {false, false, false, false, false},
                    [](sandbox::RunOptions &o, std::int32_t) { o.args.insert(o.args.end(), {"--target", "999999"}); }},
        UnknownCase{"TargetDying", {false, false, false, false, false},
                    [](sandbox::RunOptions &o, std::int32_t daemon) {
                        o.args.insert(o.args.end(), {"--target", std::to_string(daemon)});
                        o.env.push_back("ZIZIRIVE_FAULT_KILLED=1");
                    },
                    true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

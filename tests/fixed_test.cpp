// The fixed-resource stage: the two semaphores and the two statistics
// segments, removed on every run, each on its own.
#include "expected.h"
#include "sandbox.h"

namespace {

using clientd::kFixedResources;
using clientd::Resource;

// Expected output is matched exactly, so each text must be byte for byte what the tool prints,
// spelling included.
const std::string kLaunchHeading = "- Clearing LaunchWait semaphore...\n";
const std::string kRequesterHeading = "- Clearing RequesterWait semaphore...\n";
const std::string kSemaphoreCleared = "\t- Semaphore cleared successfully\n";
const std::string kMemoryCleared = "\t- Memory cleared successfully\n";
// The verbose trace when none of the four is found, in the order the stage visits them; only the
// two semaphores get a heading line, the two segments report without one.
const std::string kNoneActive = kLaunchHeading + "\t- LaunchWait sempahore not active\n" + kRequesterHeading +
                                "\t- RequesterWait semaphore not active\n" + "\t- StatsFileMap shmem not active\n" +
                                "\t- SrvrStatsFileMap shmem not active\n";
// When all four are removed: each semaphore heading followed by its cleared line, then one memory
// line for each segment.
const std::string kAllCleared =
    kLaunchHeading + kSemaphoreCleared + kRequesterHeading + kSemaphoreCleared + kMemoryCleared + kMemoryCleared;

// kCases fills these fields by position, so reordering or inserting a field silently shifts every
// case's values.
struct FixedCase {
    const char *name;
    std::vector<Resource> present;
    std::vector<std::string> args;
    // Compared only for runs with arguments; a quiet run is checked against its whole output
    // instead.
    std::string trace;  // after the stage's announcement, up to the sweep's
    bool removed;       // whether the present resources are gone afterwards
    // Size of the two statistics segments when they are made; SegmentsOfAnySizeFound uses 1 MiB to
    // show that lookups do not depend on size.
    std::size_t stats_bytes = 4096;
    // Permission bits of every made resource: with 0666 nobody's lookup succeeds and the removal
    // fails with errno 1, while 0600 or 0644 refuse the lookup, which the tool reports as not
    // active.
    mode_t mode = 0666;
    bool unprivileged = false;
    // The anchor is deleted after the resources exist, so every key derivation fails with errno 2
    // and no lookup happens.
    bool anchor_missing = false;
};

const std::vector<FixedCase> kCases = {
    {"NothingPresentVerbose", {}, {"-v"}, kNoneActive, false},
    {"NothingPresentQuiet", {}, {}, "", false},
    {"AllPresentVerbose", {kFixedResources.begin(), kFixedResources.end()}, {"-v"}, kAllCleared, true},
    {"AllPresentQuiet", {kFixedResources.begin(), kFixedResources.end()}, {}, "", true},
    {"AllPresentDestructive", {kFixedResources.begin(), kFixedResources.end()}, {"-d"}, kAllCleared, true},
    {"SegmentsOfAnySizeFound",
     {clientd::kStatsFileMap, clientd::kSrvrStatsFileMap},
     {"-v"},
     kLaunchHeading + "\t- LaunchWait sempahore not active\n" + kRequesterHeading +
         "\t- RequesterWait semaphore not active\n" + kMemoryCleared + kMemoryCleared,
     true,
     1U << 20},
    {"EachHandledOnItsOwn",
     {clientd::kLaunchWait, clientd::kSrvrStatsFileMap},
     {"-v"},
     kLaunchHeading + kSemaphoreCleared + kRequesterHeading + "\t- RequesterWait semaphore not active\n" +
         "\t- StatsFileMap shmem not active\n" + kMemoryCleared,
     true},
    {"UnprivilegedRemovalsRefused",
     {kFixedResources.begin(), kFixedResources.end()},
     {"-v"},
     kLaunchHeading + "\t- Error clearing sempahore, errno=>>1<<\n" + kRequesterHeading +
         "\t- Error clearing sempahore, errno=>>1<<\n" + "\t- Error clearing memory, errno=>>1<<\n" +
         "\t- Error clearing memory, errno=>>1<<\n",
     false,
     4096,
     0666,
     true},
    {"UnprivilegedLookupsRefusedReadNotActive",
     {kFixedResources.begin(), kFixedResources.end()},
     {"-v"},
     kNoneActive,
     false,
     4096,
     0600,
     true},
    {"UnprivilegedLookupsNeedWritePermission", // readable, not writable
     {kFixedResources.begin(), kFixedResources.end()},
     {"-v"},
     kNoneActive,
     false,
     4096,
     0644,
     true},
    {"MissingAnchorMakesNoLookup",
     {kFixedResources.begin(), kFixedResources.end()},
     {"-v"},
     kLaunchHeading + "\t- Error deriving key for LaunchWait semaphore from /var/xarncli/shared, errno=>>2<<\n" +
         kRequesterHeading +
         "\t- Error deriving key for RequesterWait semaphore from /var/xarncli/shared, errno=>>2<<\n" +
         "\t- Error deriving key for StatsFileMap shmem from /var/xarncli/shared, errno=>>2<<\n" +
         "\t- Error deriving key for SrvrStatsFileMap shmem from /var/xarncli/shared, errno=>>2<<\n",
     false,
     4096,
     0666,
     false,
     true},
};

void PrintTo(const FixedCase &c, std::ostream *out) { *out << c.name; }

class FixedStage : public sandbox::Test, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedStage, RemovesEachResourceOnItsOwn) {
    const FixedCase &c = GetParam();
    // No process table is made, so only the fixed stage has anything to act on.
    ASSERT_NO_THROW(sandbox::make_crash_inside(
        {.resources = c.present, .table = false, .stats_bytes = c.stats_bytes, .mode = c.mode}));
    if (c.anchor_missing) {
        ASSERT_NO_FATAL_FAILURE(sandbox::remove_anchor());
    }
    const sandbox::State before = sandbox::capture();

    // Unprivileged cases run as nobody; every other case runs as root.
    const sandbox::Result run = sandbox::run_zizirive({.args = c.args, .caller = c.unprivileged ? sandbox::Caller::nobody : sandbox::Caller::root});
    // The anchor is restored straight after the run, before any check, so the sandbox ends with it
    // in place.
    if (c.anchor_missing) {
        ASSERT_NO_FATAL_FAILURE(sandbox::bring_anchor_back());
    }

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Quiet runs print nothing between the banner and the completion line.
    if (c.args.empty()) {
        EXPECT_EQ(run.out, std::string(expected::kBanner) + expected::kComplete);
    } else {
        EXPECT_EQ(expected::between(run.out, expected::kFixedStage, expected::kSweepStage), c.trace);
    }
    // Whatever the case, the run may remove objects but must never create one.
    sandbox::expect_nothing_created(before, sandbox::capture());
    // Each present resource must survive exactly when the case expects no removal.
    for (const Resource &resource : c.present) EXPECT_EQ(sandbox::exists(resource), !c.removed) << resource.name;
}

// Test names come from the case names, so each name must be a unique identifier.
INSTANTIATE_TEST_SUITE_P(Resources, FixedStage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FixedCase> &info) { return info.param.name; });

}  // namespace

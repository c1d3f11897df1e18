// An anchor whose key for the clients' queues really is 0xffffffff, ftok's
// failure value: about one anchor in 2^24 (the low byte of its device 0xff,
// the low 16 bits of its inode 0xffff, project 255). It is a usable anchor,
// and both commands must treat it as one.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "json.h"
#include "sandbox.h"

namespace {

using clientd::Client;

// A tmpfs on /var/xarncli whose device number ends in 0xff: each mount
// takes the lowest free anonymous device, so mounting again and again
// reaches one. In it, files are made and removed until one gets an inode
// number ending in 0xffff; that file becomes the anchor.
void make_anchor_whose_queue_key_is_minus_one() {
    struct stat folder {};
    bool found = false;
    for (int n = 0; n < 4096 && !found; ++n) {
        ASSERT_EQ(mount("tmpfs", "/var/xarncli", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        ASSERT_EQ(stat("/var/xarncli", &folder), 0);
        found = (folder.st_dev & 0xffU) == 0xffU;
    }
    ASSERT_TRUE(found) << "no tmpfs got a device number ending in 0xff";
    for (int n = 0; n < 0x20000; ++n) {
        const int fd = open("/var/xarncli/candidate", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_NE(fd, -1) << std::strerror(errno);
        struct stat file {};
        ASSERT_EQ(fstat(fd, &file), 0);
        close(fd);
        if ((file.st_ino & 0xffffU) == 0xffffU) {
            ASSERT_EQ(rename("/var/xarncli/candidate", clientd::kAnchorPath), 0);
            return;
        }
        ASSERT_EQ(unlink("/var/xarncli/candidate"), 0);
    }
    FAIL() << "no inode number ending in 0xffff";
}

using AnchorKeyMinusOne = sandbox::Test;

TEST_F(AnchorKeyMinusOne, IsAUsableAnchorForBothCommands) {
    ASSERT_NO_FATAL_FAILURE(make_anchor_whose_queue_key_is_minus_one());
    errno = 0;
    ASSERT_EQ(ftok(clientd::kAnchorPath, clientd::kClientQueueProject), static_cast<key_t>(-1));
    ASSERT_EQ(errno, 0) << "ftok succeeded with the key -1";
    clientd::Crash crash;
    ASSERT_NO_THROW(crash = sandbox::make_crash_inside(
                        {.resources = {clientd::kLaunchWait}, .clients = {Client::gone, Client::gone, Client::live}}));
    const sandbox::State before = sandbox::capture();

    const sandbox::Result status = sandbox::run_zizirive({.args = {"--json"}, .program = sandbox::Program::status});
    EXPECT_EQ(status.status, 1) << status.err;
    EXPECT_EQ(status.err, "");
    json::Value report;
    ASSERT_NO_THROW(report = json::parse(status.out)) << status.out;
    EXPECT_TRUE(report["anchor"]["error"].is_null());
    EXPECT_TRUE(report["warnings"].array.empty());
    EXPECT_EQ(report["default_run"]["queues_removed"].number, 2);
    EXPECT_EQ(report["default_run"]["slots_freed"].number, 2);
    EXPECT_EQ(sandbox::capture().objects, before.objects);

    const sandbox::Result run = sandbox::run_zizirive({.args = {"-v"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("reserved"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Error deriving key"), std::string::npos) << run.out;
    std::size_t removed = 0;
    for (std::size_t at = run.out.find("\t- Message queue removed\n"); at != std::string::npos;
         at = run.out.find("\t- Message queue removed\n", at + 1))
        ++removed;
    EXPECT_EQ(removed, 2U) << run.out;
    for (const std::int32_t gone : crash.gone) EXPECT_FALSE(sandbox::queue_exists(gone)) << "pid " << gone;
    EXPECT_TRUE(sandbox::queue_exists(crash.live[0]));
    const std::optional<std::vector<std::int32_t>> slots = clientd::read_table();
    ASSERT_TRUE(slots.has_value());
    EXPECT_EQ((*slots)[clientd::client_slot(0)], 0);
    EXPECT_EQ((*slots)[clientd::client_slot(1)], 0);
    EXPECT_EQ((*slots)[clientd::client_slot(2)], crash.live[0]);
}

}  // namespace

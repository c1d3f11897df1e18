// The key of a client's own queue, as the tool derives it and as the
// daemon does, against known masks.
#include <cerrno>
#include <cstdint>
#include <sys/ipc.h>
#include <unistd.h>

#include "ipc_cleanup.h"
#include "sandbox.h"

namespace {

struct MaskCase {
    const char *name;
    std::int32_t pid;
    std::uint32_t mask;  // what the pid flips in the anchor's key for project 255
};

class ClientQueueKey : public sandbox::Test, public ::testing::WithParamInterface<MaskCase> {};

// Both sides are checked: the key against the anchor's project-255 key, and the tool's derivation
// against the daemon's.
TEST_P(ClientQueueKey, FlipsTheReversedPidIntoTheAnchorKey) {
    const MaskCase &c = GetParam();
    const key_t base = ftok(kAnchorPath, 255);
    ASSERT_NE(base, -1);
    const key_t key = myftok(kAnchorPath, c.pid);
    // The mask is the pid's 32 bits reversed. 1000 has bits 3, 5 to 9 set, which become bits 28,
    // 22 to 26: 0x17C00000.
    EXPECT_EQ(static_cast<std::uint32_t>(key ^ base), c.mask);
    EXPECT_EQ(key, clientd::client_queue_key(c.pid)) << "the tool and the daemon disagree";
}

INSTANTIATE_TEST_SUITE_P(Masks, ClientQueueKey,
                         ::testing::Values(MaskCase{"Pid1", 1, 0x80000000U}, MaskCase{"Pid3", 3, 0xC0000000U},
                                           MaskCase{"Pid1000", 1000, 0x17C00000U},
                                           MaskCase{"Pid12345", 12345, 0x9C0C0000U},
                                           MaskCase{"Pid65535", 65535, 0xFFFF0000U},
                                           MaskCase{"PidMinus1", -1, 0xFFFFFFFFU},
                                           MaskCase{"PidMax", 4194304, 0x00000200U}),
                         [](const auto &info) { return info.param.name; });

using KeyScheme = sandbox::Test;

TEST_F(KeyScheme, Pid47SharesTheRequesterQueueKey) {
    // 47 reversed is 0xF4000000, and 255 ^ 11 = 0xF4 in the top byte where ftok puts the project
    // id, so the two keys coincide. 46 gives 0x74000000 and does not.
    EXPECT_EQ(myftok(kAnchorPath, 47), ftok(kAnchorPath, 11));
    EXPECT_NE(myftok(kAnchorPath, 46), ftok(kAnchorPath, 11));
}

TEST_F(KeyScheme, MissingAnchorYieldsMinusOneWithErrno) {
    // With the anchor gone, the derivation must report the failure the way ftok does, as -1 with
    // errno set.
    ASSERT_EQ(unlink(kAnchorPath), 0);
    errno = 0;
    EXPECT_EQ(myftok(kAnchorPath, 1000), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

// A name service module as a hostile container would ship it, for the
// tests that prove zizirive-status never loads one: loaded into a process
// (as glibc loads the module that an /etc/nsswitch.conf names, at the
// first user lookup), it says so on standard error.
#include <unistd.h>

namespace {

[[gnu::constructor]] void loaded() {
    constexpr char kEvidence[] = "hostile name service module loaded\n";
    if (write(2, kEvidence, sizeof kEvidence - 1) < 0) {
    }
}

}  // namespace

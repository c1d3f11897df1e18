// libFuzzer target: any text as each list of /proc/sysvipc, read as the
// inventory reads it. The sanitizers judge: no memory error, no undefined
// behaviour (a sum or a difference that overflows), whatever the numbers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "status_inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const int fd = memfd_create("sysvipc", MFD_CLOEXEC);
    if (fd == -1) return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        for (const daemon_ipc::Kind kind : {daemon_ipc::Kind::queue, daemon_ipc::Kind::semaphore,
                                            daemon_ipc::Kind::segment}) {
            const char *why = nullptr;
            status::read_list(kind, path, why);
        }
    }
    close(fd);
    return 0;
}

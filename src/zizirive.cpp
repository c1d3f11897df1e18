// zizirive: removes the System V IPC resources that the Client daemon and
// its client applications leave behind when they end abnormally.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ipc_cleanup.h"

std::int32_t DEBUG = 0;
std::int32_t delete_mem = 1;
std::int32_t *pProcessTab = nullptr;

int main() {
    const int status = 0;
    IPCClean();
    std::printf("\n  VURIRAZ cleanup complete.\n");
    std::exit(status);
}

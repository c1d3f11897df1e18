// The run state lives with main in zizirive.cpp; the test binary links the
// cleanup module on its own, so it defines the run state here, once.
#include <cstdint>

#include "ipc_cleanup.h"

std::int32_t DEBUG = 0;
std::int32_t delete_mem = 1;
std::int32_t *pProcessTab = nullptr;

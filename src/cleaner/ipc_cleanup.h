// The cleanup of the Client daemon's System V IPC resources.
//
// The tool and the Client daemon never talk to each other: they meet only in
// IPC objects that both find by key, every key derived with ftok from the
// anchor path below and a project number.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "daemon_ipc.h"

// Run state, defined in zizirive.cpp, one thread, never guarded.
extern std::int32_t DEBUG;       // non-zero: every trace line is printed
extern std::int32_t delete_mem;  // 1 default, 0 destructive, 2 active processes detected

// delete_mem's values.
inline constexpr std::int32_t kDestructive = 0;
inline constexpr std::int32_t kNonDestructive = 1;
inline constexpr std::int32_t kActiveProcesses = 2;  // a client that may not be inspected was met
extern std::int32_t *pProcessTab;                    // the attached process table, or the failed attach's result

using daemon_ipc::kAnchorPath;

// Key of the message queue of client process pid: ftok(path, 255) XOR the
// pid with its 32 bits reversed. Returns -1 with ftok's errno when path
// cannot be read; errno is 0 after any key (daemon_ipc::ftok_failed tells).
key_t myftok(const char *path, std::int32_t pid);

// Removes the LaunchWait and RequesterWait semaphores and the StatsFileMap
// and SrvrStatsFileMap segments, each on its own, in every mode. Returns 0.
int SharedMemClean();

// Sweeps the process table: removes the queue of every client that is gone
// and frees its slot; in destructive mode, unless a client could not be
// inspected, then removes the table and the requester queue. Returns 0.
int IPCClean();

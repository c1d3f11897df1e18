// What a zizirive run decides, in one place: zizirive acts on these
// decisions and zizirive-status predicts a run with them, so the report and
// the cleanup cannot drift apart. Nothing here calls the kernel.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "daemon_ipc.h"

namespace run_rules {

// The mode of a run: -d or not.
enum class Mode { default_run, destructive };

// An answer that a prediction may not know; a run always knows.
enum class Answer { no, yes, unknown };

// Whether a run removes resource, given its mode as the run began (-d or
// not), whether the sweep met a client it may not inspect (vetoed),
// and whether the process table was attached: the table phase follows only
// an attach, so an unattached table is never removed.
Answer removes(const daemon_ipc::Resource &resource, Mode mode, Answer vetoed, Answer table_attached);

// Whether a run that finds the process table and cannot attach it fails to
// remove it: it looks the table up in every mode, and only -d meant to
// remove it; a default run keeps it.
bool unattached_table_refused(Mode mode);

// Whether a lookup of resource finds an object that holds size (bytes of a
// segment, semaphores of a set): the kernel refuses a smaller one (EINVAL),
// so a process table under 4000 bytes is never attached.
bool lookup_accepts_size(const daemon_ipc::Resource &resource, unsigned long long size);

// What a run does at an occupied slot, by the kernel's verdict on its pid.
enum class SlotTreatment {
    keep,      // live, an errno that says nothing certain, or a value that is no pid
    veto,      // may not be inspected: kept, and it vetoes -d's table and requester queue
    clean_up,  // gone: the queue step, then the slot is freed as queue_step says
};
SlotTreatment slot_treatment(daemon_ipc::PidState state);

// The queue step of a gone client.
enum class QueueStep {
    requester_key,  // pid 47: its key is the requester queue's; not looked up
    key_unknown,    // the anchor cannot be used: the queue may exist, the slot stays
    reserved_key,   // IPC_PRIVATE or -1: never looked up
    look_up,        // looked up, and removed if found
};

// Pid 47 is decided by its pid, before any key is derived, so that no
// anchor (a replaced one included) ever leads to the requester queue.
// derive(key) derives the client's queue key; false when it cannot.
template <typename Derive>
QueueStep queue_step(std::int32_t pid, Derive &&derive, key_t &key) {
    if (pid == daemon_ipc::kRequesterPid) return QueueStep::requester_key;
    if (!derive(key)) return QueueStep::key_unknown;
    if (daemon_ipc::reserved_key(key)) return QueueStep::reserved_key;
    return QueueStep::look_up;
}

// Whether the slot is freed once the queue step is over: always, but when
// the key is unknown, since the slot is then the only record that leads a
// later run to the queue. A queue that was found and could not be removed
// still has its slot freed.
bool frees_slot(QueueStep step);

}  // namespace run_rules

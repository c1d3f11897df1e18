// The order of a zizirive run, written once. zizirive walks it acting
// through the kernel; zizirive-status walks it predicting, through the
// inventory and the kernel's permission rules, as a dry run that is the
// same loop with a different hand at each step. What each step decides
// is in run_rules; what a step does is the walker's.
//
// A Steps type provides, for its run:
//   void fixed(const daemon_ipc::Resource &)      a fixed resource: look up, remove
//   Answer attach_table()                         the table's lookup and attach
//   bool begin_sweep()                            whether the slots can be read
//   std::int32_t slot(std::size_t)                the pid in a slot
//   PidJudgement judge(std::int32_t pid)          what the kernel says of the pid
//   void veto(std::int32_t pid)                   a client that may not be inspected
//   bool derive_queue_key(std::int32_t, key_t &)  the queue key of a gone client
//   void queue(std::int32_t pid, QueueStep, key_t)  the queue step of a gone client
//   void free_slot(std::size_t, std::int32_t pid) 0 into the slot
//   void sweep_unknown()                          the sweep cannot be predicted
//   void table_phase(Answer removes)              the table after the sweep
//   void requester_phase(Answer removes)          the requester queue
//   std::int32_t mode()                           -d or not, as the run began
//   Answer vetoed()                               whether a veto was met
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "daemon_ipc.h"
#include "run_rules.h"

namespace run_walk {

using run_rules::Answer;

// The fixed stage: the four resources removed on every run, in this order.
inline constexpr const daemon_ipc::Resource *kFixedStage[] = {&daemon_ipc::kLaunchWait, &daemon_ipc::kRequesterWait,
                                                              &daemon_ipc::kStatsFileMap,
                                                              &daemon_ipc::kSrvrStatsFileMap};

template <typename Steps>
void fixed_stage(Steps &steps) {
    for (const daemon_ipc::Resource *resource : kFixedStage) steps.fixed(*resource);
}

// One occupied slot, by the kernel's verdict on its pid. A gone client's
// queue step comes first; its slot is freed after it.
template <typename Steps>
void sweep_slot(Steps &steps, std::size_t slot, std::int32_t pid) {
    switch (run_rules::slot_treatment(steps.judge(pid).state)) {
    case run_rules::SlotTreatment::keep: return;
    case run_rules::SlotTreatment::veto: steps.veto(pid); return;
    case run_rules::SlotTreatment::clean_up: {
        key_t key = 0;
        const run_rules::QueueStep step =
            run_rules::queue_step(pid, [&](key_t &derived) { return steps.derive_queue_key(pid, derived); }, key);
        steps.queue(pid, step, key);
        if (run_rules::frees_slot(step)) steps.free_slot(slot, pid);
        return;
    }
    }
}

// The table stage: the attach, the sweep slot by slot (every slot, in
// order, knowing what earlier slots did), the table phase only after an
// attach, then the requester queue, each as the mode and a veto decide.
template <typename Steps>
void table_stage(Steps &steps) {
    const Answer attached = steps.attach_table();
    if (attached != Answer::no) {
        if (attached == Answer::yes && steps.begin_sweep()) {
            for (std::size_t slot = 0; slot < daemon_ipc::kTableSlots; ++slot)
                if (const std::int32_t pid = steps.slot(slot); pid != 0) sweep_slot(steps, slot, pid);
        } else {
            steps.sweep_unknown();
        }
        steps.table_phase(run_rules::removes(daemon_ipc::kProcessTable, steps.mode(), steps.vetoed(), attached));
    }
    steps.requester_phase(run_rules::removes(daemon_ipc::kRequesterQueue, steps.mode(), steps.vetoed(), attached));
}

}  // namespace run_walk

// The order of a zizirive run, written once. zizirive walks it acting
// through the kernel; zizirive-status walks it predicting, through the
// inventory and the kernel's permission rules, as a dry run that is the
// same loop with a different hand at each step. What each step decides
// is in run_rules; what a step does is the walker's.
//
// A Steps type provides each hand of the walk; the compiler checks it
// (the concept below).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "daemon_ipc.h"
#include "run_rules.h"

namespace run_walk {

using run_rules::Answer;

template <typename S>
concept Steps = requires(S &steps, const daemon_ipc::Resource &resource, std::size_t slot, std::int32_t pid, key_t key,
                         key_t &derived, run_rules::QueueStep step, Answer removes) {
    { steps.fixed(resource) } -> std::same_as<void>;                       // a fixed resource: look up, remove
    { steps.attach_table() } -> std::same_as<Answer>;                      // the table's lookup and attach
    { steps.begin_sweep() } -> std::same_as<bool>;                         // whether the slots can be read
    { steps.slot(slot) } -> std::same_as<std::int32_t>;                    // the pid in a slot
    { steps.judge(slot, pid) } -> std::same_as<daemon_ipc::PidJudgement>;  // what the kernel says of a slot's pid
    { steps.veto(pid) } -> std::same_as<void>;                             // a client that may not be inspected
    { steps.derive_queue_key(pid, derived) } -> std::same_as<bool>;        // the queue key of a gone client
    { steps.queue(pid, step, key) } -> std::same_as<void>;                 // the queue step of a gone client
    { steps.free_slot(slot, pid) } -> std::same_as<void>;                  // 0 into the slot
    { steps.sweep_unknown() } -> std::same_as<void>;                       // the sweep cannot be predicted
    { steps.table_phase(removes) } -> std::same_as<void>;                  // the table after the sweep
    { steps.requester_phase(removes) } -> std::same_as<void>;              // the requester queue
    { steps.mode() } -> std::same_as<run_rules::Mode>;                     // -d or not, as the run began
    { steps.vetoed() } -> std::same_as<Answer>;                            // whether a veto was met
};

// The fixed stage: the four resources removed on every run, in this order.
inline constexpr const daemon_ipc::Resource *kFixedStage[] = {
    &daemon_ipc::kLaunchWait, &daemon_ipc::kRequesterWait, &daemon_ipc::kStatsFileMap, &daemon_ipc::kSrvrStatsFileMap};

template <Steps S>
void fixed_stage(S &steps) {
    for (const daemon_ipc::Resource *resource : kFixedStage) steps.fixed(*resource);
}

// One occupied slot, by the kernel's verdict on its pid. A gone client's
// queue step comes first; its slot is freed after it.
template <Steps S>
void sweep_slot(S &steps, std::size_t slot, std::int32_t pid) {
    switch (run_rules::slot_treatment(steps.judge(slot, pid).state)) {
    case run_rules::SlotTreatment::keep: return;
    case run_rules::SlotTreatment::veto: steps.veto(pid); return;
    case run_rules::SlotTreatment::clean_up: {
        key_t key = 0;
        const run_rules::QueueStep step = run_rules::queue_step(
            pid, [&](key_t &derived) { return steps.derive_queue_key(pid, derived); }, key);
        steps.queue(pid, step, key);
        if (run_rules::frees_slot(step)) steps.free_slot(slot, pid);
        return;
    }
    }
}

// The table stage: the attach, the sweep slot by slot (every slot, in
// order, knowing what earlier slots did), the table phase only after an
// attach, then the requester queue, each as the mode and a veto decide.
template <Steps S>
void table_stage(S &steps) {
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

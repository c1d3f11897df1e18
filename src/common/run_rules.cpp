/*
 * Turns the facts of a run into its decisions as pure functions of their arguments.
 */
#include "run_rules.h"

namespace run_rules {

Answer removes(const daemon_ipc::Resource &resource, Mode mode, Answer vetoed, Answer table_attached) {
    switch (resource.removal) {
    case daemon_ipc::Removal::every_run: return Answer::yes;
    case daemon_ipc::Removal::destructive: {
        // Only the process table depends on the attach; for the requester queue the attach counts
        // as yes.
        const Answer attached = &resource == &daemon_ipc::kProcessTable ? table_attached : Answer::yes;
        // A certain no from mode, veto or attach wins over any unknown, so a default run answers
        // no even when the veto is unknown.
        if (mode != Mode::destructive || vetoed == Answer::yes || attached == Answer::no) return Answer::no;
        if (vetoed == Answer::unknown || attached == Answer::unknown) return Answer::unknown;
        return Answer::yes;
    }
    }
    return Answer::no;
}

bool unattached_table_refused(Mode mode) { return mode == Mode::destructive; }

bool lookup_accepts_size(const daemon_ipc::Resource &resource, unsigned long long size) {
    return resource.kind == daemon_ipc::Kind::queue || size >= resource.lookup_size;
}

// Unjudged pids veto like EPERM ones: a client that may still be live is never swept, and its
// table and requester queue stay.
SlotTreatment slot_treatment(daemon_ipc::PidState state) {
    switch (state) {
    case daemon_ipc::PidState::gone: return SlotTreatment::clean_up;
    case daemon_ipc::PidState::no_access:
    case daemon_ipc::PidState::unjudged: return SlotTreatment::veto;
    case daemon_ipc::PidState::live:
    case daemon_ipc::PidState::unknown:
    case daemon_ipc::PidState::not_a_pid: return SlotTreatment::keep;
    }
    return SlotTreatment::keep;
}

bool frees_slot(QueueStep step) { return step != QueueStep::key_unknown; }

}  // namespace run_rules

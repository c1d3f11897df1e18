// The prediction of a run: the run's own decisions (run_rules) over what
// the inventory found, with the kernel's permission rules (ipc_access)
// standing in for the calls that the run would make.
#include "status_predict.h"

#include "run_walk.h"

#include <algorithm>
#include <cerrno>

namespace status {
namespace {

using run_rules::Answer;

constexpr Obstacle kClear{Step::none, Cause::none, 0};

// What the kernel answers to a call: allowed, refused with err, or unknown.
Obstacle obstacle_of(Answer answer, Step step, int err) {
    switch (answer) {
    case Answer::yes: return kClear;
    case Answer::no: return {step, Cause::permission, err};
    case Answer::unknown: return {step, Cause::unknown, 0};
    }
    return {step, Cause::unknown, 0};
}

// A lookup with 0666, then IPC_RMID.
Obstacle removal_obstacle(const Inventory &inventory, const ipc_access::Perm &perm) {
    const Obstacle lookup = obstacle_of(ipc_access::may_use(inventory.caller, perm), Step::lookup, EACCES);
    if (lookup.step != Step::none) return lookup;
    return obstacle_of(ipc_access::may_remove(inventory.caller, perm), Step::remove, EPERM);
}

// The same for one of the six, whose lookup also names a size.
Obstacle resource_obstacle(const Inventory &inventory, const ResourceState &state) {
    if (!run_rules::lookup_accepts_size(*state.resource, state.size)) return {Step::lookup, Cause::size, EINVAL};
    return removal_obstacle(inventory, state.perm);
}

// A run that removes a resource, present or not.
Action removal(const Inventory &inventory, ResourceState &state, Tally &tally) {
    if (!presence_known(inventory, state)) {
        ++tally.unknown;
        return Action::unknown;
    }
    if (!state.present) return Action::absent;
    state.obstacle = resource_obstacle(inventory, state);
    if (state.obstacle.step == Step::none) return Action::remove;
    if (state.obstacle.cause == Cause::unknown) {
        ++tally.unknown;
        return Action::unknown;
    }
    ++tally.refused;
    return Action::refused;
}

// A client queue as the sweep finds it, after the slots before.
// unlisted: the list of queues could not be read, and no slot has met
// the queue yet; unknown: a slot met it, and what became of it is unknown.
enum class QueueNow { present, removed, refused, unlisted, unknown };

// Whether a run attaches the table: its lookup (and its read-write attach,
// under the same rule) is allowed.
Answer attach(const Inventory &inventory, ResourceState &table) {
    if (!presence_known(inventory, table)) return Answer::unknown;
    if (!table.present) return Answer::no;
    const Obstacle lookup = resource_obstacle(inventory, table);
    if (lookup.step != Step::lookup) return Answer::yes;
    table.obstacle = lookup;
    return lookup.cause == Cause::unknown ? Answer::unknown : Answer::no;
}

// The run's steps predicted for the caller, in one mode: the kernel's
// answers come from the inventory and the permission rules (ipc_access),
// what the run would do is recorded in the inventory and counted in its
// mode's tally. The walk (run_walk) decides their order, as for a run.
class PredictedSteps {
  public:
    PredictedSteps(Inventory &inventory, run_rules::Mode mode, Tally &tally)
        : inventory_(inventory), mode_(mode), tally_(tally),
          action_(mode == run_rules::Mode::destructive ? &ResourceState::destructive : &ResourceState::by_default),
          unread_(listed(inventory, daemon_ipc::Kind::queue) ? QueueNow::present : QueueNow::unlisted) {
        for (std::size_t n = 0; n < inventory.client_count; ++n) client_of_slot_[inventory.clients[n].slot] = n;
    }

    void fixed(const daemon_ipc::Resource &resource) {
        ResourceState &state = state_of(inventory_, resource);
        const Action action = state.*action_ = removal(inventory_, state, tally_);
        if (action == Action::remove) ++tally_.fixed_removed;
    }

    Answer attach_table() {
        ResourceState &table = state_of(inventory_, daemon_ipc::kProcessTable);
        const Answer attached = inventory_.sweep_reached = attach(inventory_, table);
        if (attached != Answer::no) return attached;
        for (std::size_t n = 0; n < inventory_.client_count; ++n) inventory_.clients[n].action = ClientAction::keep;
        if (!table.present) {
            table.*action_ = Action::absent;
        } else if (!run_rules::unattached_table_refused(mode_)) {
            table.*action_ = Action::keep;
        } else {
            table.*action_ = Action::refused;
            ++tally_.refused;
        }
        return attached;
    }

    bool begin_sweep() const { return inventory_.table == Table::read; }

    std::int32_t slot(std::size_t index) const { return inventory_.slots[index]; }

    // The client of the slot, as the inventory judged its pid.
    daemon_ipc::PidJudgement judge(std::size_t slot, std::int32_t) {
        const std::size_t n = client_of_slot_[slot];
        client_ = &inventory_.clients[n];
        queues_[n] = client_->same_pid_before != kNoClient ? queues_[client_->same_pid_before] : unread_;
        queue_ = &queues_[n];
        client_->obstacle = kClear;
        client_->action = ClientAction::keep;
        return {client_->state, client_->err};
    }

    void veto(std::int32_t) { vetoed_ = Answer::yes; }

    // The keys are known: they are made from the anchor's, as a run's.
    bool derive_queue_key(std::int32_t pid, key_t &key) const {
        key = daemon_ipc::client_queue_key(inventory_.queue_base, pid);
        return true;
    }

    // Pid 47 and reserved keys are never looked up; a queue removed at an
    // earlier slot is not found again.
    void queue(std::int32_t, run_rules::QueueStep step, key_t) {
        QueueNow &queue = *queue_;
        if (step != run_rules::QueueStep::look_up || queue == QueueNow::removed) return;
        const bool unclear = queue == QueueNow::unlisted || queue == QueueNow::unknown;
        if (client_->queue_id == -1 && !unclear) return;
        client_->obstacle =
            unclear ? Obstacle{Step::lookup, Cause::unknown, 0} : removal_obstacle(inventory_, client_->queue_perm);
        if (client_->obstacle.step == Step::none) {
            client_->action = ClientAction::remove_queue;
            queue = QueueNow::removed;
            ++tally_.queues_removed;
        } else if (client_->obstacle.cause == Cause::unknown) {
            if (queue != QueueNow::unknown) ++tally_.unknown;
            queue = QueueNow::unknown;
        } else if (queue == QueueNow::present) {
            queue = QueueNow::refused;
            ++tally_.queues_stranded;
        }
    }

    void free_slot(std::size_t, std::int32_t) {
        if (client_->action != ClientAction::remove_queue) client_->action = ClientAction::free_slot;
        ++tally_.slots_freed;
    }

    // A run attaches a table whose slots this report could not read, or
    // that it may or may not attach.
    void sweep_unknown() {
        for (std::size_t n = 0; n < inventory_.client_count; ++n) inventory_.clients[n].action = ClientAction::unknown;
        vetoed_ = Answer::unknown;
        ++tally_.unknown;
    }

    void table_phase(Answer removes) { after_sweep(state_of(inventory_, daemon_ipc::kProcessTable), removes); }
    void requester_phase(Answer removes) { after_sweep(state_of(inventory_, daemon_ipc::kRequesterQueue), removes); }

    run_rules::Mode mode() const { return mode_; }
    Answer vetoed() const { return vetoed_; }

  private:
    // The table or the requester queue after the sweep.
    void after_sweep(ResourceState &state, Answer removes) {
        Action &action = state.*action_;
        if (!presence_known(inventory_, state)) {
            if (mode_ != run_rules::Mode::destructive) {
                action = Action::keep;
            } else {
                ++tally_.unknown;
                action = Action::unknown;
            }
            return;
        }
        if (!state.present) {
            action = Action::absent;
        } else if (removes == Answer::no) {
            action = Action::keep;
        } else if (removes == Answer::unknown) {
            ++tally_.unknown;
            action = Action::unknown;
        } else {
            action = removal(inventory_, state, tally_);
            const bool is_table = state.resource == &daemon_ipc::kProcessTable;
            if (action == Action::remove) (is_table ? tally_.table_removed : tally_.requester_removed) = true;
        }
    }

    Inventory &inventory_;
    run_rules::Mode mode_;
    Tally &tally_;
    Action ResourceState::*action_;  // what this mode's run does to a resource
    QueueNow unread_;                // a queue no slot has met yet: there or not, as listed
    Answer vetoed_ = Answer::no;
    ClientState *client_ = nullptr;
    QueueNow *queue_ = nullptr;
    // By client: what became of its queue so far. Static: it is big, and
    // only one walk runs at a time.
    static inline QueueNow queues_[daemon_ipc::kTableSlots];
    static inline std::size_t client_of_slot_[daemon_ipc::kTableSlots];  // the clients' index, by slot
};

// Why the kernel refuses a call of the run, in the terms of its rules.
void reason(const Inventory &inventory, const Obstacle &obstacle, const ipc_access::Perm &perm,
            char (&text)[kTextBytes]) {
    const ipc_access::Caller &caller = inventory.caller;
    if (obstacle.cause == Cause::unknown)
        say(text,
            "cannot be known here: uid %u (or its groups) and the owner %u are not both mapped in this user "
            "namespace, or the capabilities in the IPC namespace's cannot be read",
            static_cast<unsigned>(caller.euid), static_cast<unsigned>(perm.uid));
    else if (obstacle.step == Step::lookup)
        say(text,
            "its lookup needs read and write permission for uid %u through mode %04o (owner %u, group %u) "
            "or CAP_IPC_OWNER in the IPC namespace (errno %d)",
            static_cast<unsigned>(caller.euid), perm.mode, static_cast<unsigned>(perm.uid),
            static_cast<unsigned>(perm.gid), obstacle.err);
    else
        say(text,
            "its removal needs uid %u to be its owner (%u) or creator (%u) or CAP_SYS_ADMIN in the IPC "
            "namespace (errno %d)",
            static_cast<unsigned>(caller.euid), static_cast<unsigned>(perm.uid), static_cast<unsigned>(perm.cuid),
            obstacle.err);
}

// The warnings that say what a run would be refused or cannot be known.
void explain(Inventory &inventory) {
    char why[kTextBytes];
    const ResourceState &table = state_of(inventory, daemon_ipc::kProcessTable);
    if (inventory.sweep_reached == run_rules::Answer::no && table.present && table.obstacle.cause != Cause::size) {
        reason(inventory, table.obstacle, table.perm, why);
        warn(inventory, Warning::sweep_blocked, "a run cannot attach the process table, so no client is swept: %s",
             why);
    }
    for (const ResourceState &state : inventory.resources) {
        if (state.obstacle.cause == Cause::none || state.obstacle.cause == Cause::size) continue;
        if (&state == &table && inventory.sweep_reached == run_rules::Answer::no) continue;
        const bool refused = state.by_default == Action::refused || state.destructive == Action::refused;
        const bool unknown = state.by_default == Action::unknown || state.destructive == Action::unknown;
        if (!refused && !unknown) continue;
        reason(inventory, state.obstacle, state.perm, why);
        if (refused)
            warn(inventory, Warning::refused, "a run%s would fail to remove the %s: %s",
                 state.by_default == Action::refused ? "" : " with -d", state.resource->name, why);
        else
            warn(inventory, Warning::unknown, "whether a run may remove the %s %s", state.resource->name, why);
    }
    const bool queues_listed = listed(inventory, daemon_ipc::Kind::queue);
    for (std::size_t n = 0; n < inventory.client_count; ++n) {
        const ClientState &client = inventory.clients[n];
        if (client.state == daemon_ipc::PidState::no_access && inventory.sweep_reached != run_rules::Answer::no)
            warn(inventory, Warning::veto,
                 "pid %d (slot %zu) cannot be inspected (errno %d): it may still run, and it vetoes -d, which then "
                 "keeps the process table and the requester queue",
                 client.pid, client.slot, client.err);
        if (client.obstacle.step == Step::none || !queues_listed) continue;
        reason(inventory, client.obstacle, client.queue_perm, why);
        if (client.obstacle.cause != Cause::unknown)
            warn(inventory, Warning::strands_queue,
                 "the queue of gone pid %d (slot %zu) stays: %s; a run frees the slot, and the queue is then "
                 "stranded",
                 client.pid, client.slot, why);
        else
            warn(inventory, Warning::unknown, "whether a run may remove the queue of gone pid %d (slot %zu) %s",
                 client.pid, client.slot, why);
    }
    if (inventory.sweep_reached == run_rules::Answer::unknown && table.obstacle.step != Step::none)
        warn(inventory, Warning::unknown, "whether a run may attach the process table cannot be known here");
}

}  // namespace

namespace {
// A default and a -d run, each walked as the run would.
void predict_runs(Inventory &inventory) {
    for (const run_rules::Mode mode : {run_rules::Mode::default_run, run_rules::Mode::destructive}) {
        Tally &tally = mode == run_rules::Mode::destructive ? inventory.destructive : inventory.by_default;
        tally = Tally{};
        PredictedSteps steps(inventory, mode, tally);
        run_walk::fixed_stage(steps);
        run_walk::table_stage(steps);
        inventory.vetoed = steps.vetoed();
    }
}
}  // namespace

void predict(Inventory &inventory) {
    // Without a usable anchor no key is known, so nothing of the daemon's
    // can be told apart: every resource and outcome stays unknown. Without
    // any anchor a run derives no key: it finds and removes nothing.
    if (keys_decided(inventory)) {
        predict_runs(inventory);
        explain(inventory);
    }
    inventory.complete =
        keys_decided(inventory) && std::none_of(inventory.warnings, inventory.warnings + inventory.warning_count,
                                                [](const WarningEntry &entry) { return leaves_gap(entry.kind); });
    // Something certain to go says yes; nothing certain, no outcome
    // unknown, no.
    const Tally &run = inventory.by_default;
    inventory.would_clean = run.fixed_removed + run.queues_removed + run.slots_freed != 0 ? Answer::yes
                            : keys_decided(inventory) && run.unknown == 0                 ? Answer::no
                                                                                          : Answer::unknown;
}

bool leaves_gap(Warning kind) {
    switch (kind) {
    case Warning::lists:
    case Warning::table_short:
    case Warning::table_unreadable:
    case Warning::stranded_unchecked:
    case Warning::unknown: return true;
    case Warning::anchor:
    case Warning::table_attached:
    case Warning::creator_hidden:
    case Warning::holders:
    case Warning::unit_word:
    case Warning::sweep_blocked:
    case Warning::veto:
    case Warning::refused:
    case Warning::strands_queue:
    case Warning::not_a_pid:
    case Warning::saturated:
    case Warning::stranded_unlisted: return false;
    }
    return false;
}

int exit_status(const Inventory &inventory) {
    if (inventory.anchor_error[0] != '\0' || inventory.failure[0] != '\0') return kCannotInspect;
    // A running daemon's fixed resources are its own, not leftovers: a
    // run would remove them (the report says so), but only what its gone
    // clients left is to be cleaned.
    const Tally &run = inventory.by_default;
    const bool own = inventory.daemon_running == Answer::yes;
    if ((own ? 0 : run.fixed_removed) + run.queues_removed + run.slots_freed != 0) return kRunWouldClean;
    if (!inventory.complete) return kCannotInspect;
    if (inventory.stranded_total + (own ? 0 : run.refused) + run.queues_stranded != 0) return kLeftForHands;
    return kNothingToDo;
}

}  // namespace status

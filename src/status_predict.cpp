// The prediction of a run: the run's own decisions (run_rules) over what
// the inventory found, with the kernel's permission rules (ipc_access)
// standing in for the calls that the run would make.
#include <cerrno>

#include "status_inventory.h"

namespace status {
namespace {

using ipc_access::Answer;

constexpr Obstacle kClear{Step::none, 0};

// What the kernel answers to a call: allowed, refused with err, or unknown.
Obstacle obstacle_of(Answer answer, Step step, int err) {
    switch (answer) {
    case Answer::yes: return kClear;
    case Answer::no: return {step, err};
    case Answer::unknown: return {step, 0};
    }
    return {step, 0};
}

// A lookup with 0666, then IPC_RMID.
Obstacle removal_obstacle(const Inventory &inventory, const ipc_access::Perm &perm) {
    const Obstacle lookup = obstacle_of(ipc_access::may_use(inventory.caller, perm), Step::lookup, EACCES);
    if (lookup.step != Step::none) return lookup;
    return obstacle_of(ipc_access::may_remove(inventory.caller, perm), Step::remove, EPERM);
}

// The same for one of the six, whose lookup also names a size.
Obstacle resource_obstacle(const Inventory &inventory, const ResourceState &state) {
    if (!run_rules::lookup_accepts_size(*state.resource, state.size)) return {Step::lookup, EINVAL};
    return removal_obstacle(inventory, state.perm);
}

// A run that removes a resource, present or not.
Action removal(const Inventory &inventory, ResourceState &state, Tally &tally) {
    if (!listed(inventory, state.resource->kind)) {
        ++tally.unknown;
        return Action::unknown;
    }
    if (!state.present) return Action::absent;
    state.obstacle = resource_obstacle(inventory, state);
    if (state.obstacle.step == Step::none) return Action::remove;
    if (state.obstacle.err == 0) {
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

void sweep_client(const Inventory &inventory, ClientState &client, QueueNow &queue, Tally &tally) {
    client.obstacle = kClear;
    client.action = ClientAction::keep;
    if (run_rules::slot_treatment(client.state) != run_rules::SlotTreatment::clean_up) return;
    if (!run_rules::frees_slot(client.step)) return;
    client.action = ClientAction::free_slot;
    ++tally.slots_freed;
    // Pid 47 and reserved keys are never looked up; a queue removed at an
    // earlier slot is not found again.
    if (client.step != run_rules::QueueStep::look_up || queue == QueueNow::removed) return;
    const bool unclear = queue == QueueNow::unlisted || queue == QueueNow::unknown;
    if (client.queue_id == -1 && !unclear) return;
    client.obstacle = unclear
                          ? Obstacle{Step::lookup, 0}
                          : removal_obstacle(inventory, client.queue_perm);
    if (client.obstacle.step == Step::none) {
        client.action = ClientAction::remove_queue;
        queue = QueueNow::removed;
        ++tally.queues_removed;
    } else if (client.obstacle.err == 0) {
        if (queue != QueueNow::unknown) ++tally.unknown;
        queue = QueueNow::unknown;
    } else if (queue == QueueNow::present) {
        queue = QueueNow::refused;
        ++tally.queues_stranded;
    }
}

// The sweep, slot by slot in the table's order. A queue held by several
// slots (a pid written twice) is met again as the run left it.
void sweep(Inventory &inventory, Tally &tally) {
    static QueueNow queues[daemon_ipc::kTableSlots];
    // Without the list of queues, none is known to be there or not.
    const QueueNow unread = listed(inventory, daemon_ipc::Kind::queue) ? QueueNow::present : QueueNow::unlisted;
    for (std::size_t n = 0; n < inventory.client_count; ++n) {
        ClientState &client = inventory.clients[n];
        queues[n] = client.same_pid_before != kNoClient ? queues[client.same_pid_before] : unread;
        sweep_client(inventory, client, queues[n], tally);
        if (run_rules::slot_treatment(client.state) == run_rules::SlotTreatment::veto) inventory.vetoed = Answer::yes;
    }
}

// Whether a run attaches the table: its lookup (and its read-write attach,
// under the same rule) is allowed.
Answer attach(const Inventory &inventory, ResourceState &table) {
    if (!listed(inventory, daemon_ipc::Kind::segment)) return Answer::unknown;
    if (!table.present) return Answer::no;
    const Obstacle lookup = resource_obstacle(inventory, table);
    if (lookup.step != Step::lookup) return Answer::yes;
    table.obstacle = lookup;
    return lookup.err == 0 ? Answer::unknown : Answer::no;
}

// The table and the requester queue after the sweep, in one mode.
Action after_sweep(const Inventory &inventory, ResourceState &state, std::int32_t mode, Tally &tally) {
    const bool is_table = state.resource == &daemon_ipc::kProcessTable;
    if (!listed(inventory, state.resource->kind)) {
        if (mode != run_rules::kDestructive) return Action::keep;
        ++tally.unknown;
        return Action::unknown;
    }
    if (!state.present) return Action::absent;
    if (is_table && inventory.sweep_reached == Answer::no) {
        // The run looks the table up in every mode; -d meant to remove it.
        if (mode != run_rules::kDestructive) return Action::keep;
        ++tally.refused;
        return Action::refused;
    }
    if (mode == run_rules::kDestructive && inventory.vetoed == Answer::unknown) {
        ++tally.unknown;
        return Action::unknown;
    }
    const std::int32_t after = inventory.vetoed == Answer::yes ? run_rules::kActiveProcesses : mode;
    if (!run_rules::removes(*state.resource, after, inventory.sweep_reached == Answer::yes)) return Action::keep;
    const Action action = removal(inventory, state, tally);
    if (action == Action::remove) (is_table ? tally.table_removed : tally.requester_removed) = true;
    return action;
}

}  // namespace

void predict(Inventory &inventory) {
    ResourceState &table = state_of(inventory, daemon_ipc::kProcessTable);
    inventory.sweep_reached = attach(inventory, table);
    inventory.vetoed = Answer::no;
    Tally swept{};
    if (inventory.sweep_reached == Answer::yes && inventory.table == Table::read) {
        sweep(inventory, swept);
    } else {
        const ClientAction action = inventory.sweep_reached == Answer::no ? ClientAction::keep : ClientAction::unknown;
        for (std::size_t n = 0; n < inventory.client_count; ++n) inventory.clients[n].action = action;
        if (inventory.sweep_reached != Answer::no) {
            // A run attaches a table whose slots this report could not read.
            inventory.vetoed = Answer::unknown;
            ++swept.unknown;
        }
    }

    Tally *const tallies[] = {&inventory.by_default, &inventory.destructive};
    const std::int32_t modes[] = {run_rules::kNonDestructive, run_rules::kDestructive};
    for (int m = 0; m < 2; ++m) {
        Tally &tally = *tallies[m];
        tally = swept;
        for (ResourceState &state : inventory.resources) {
            Action &action = m == 0 ? state.by_default : state.destructive;
            if (state.resource->removal == daemon_ipc::Removal::every_run) {
                action = removal(inventory, state, tally);
                if (action == Action::remove) ++tally.fixed_removed;
            } else {
                action = after_sweep(inventory, state, modes[m], tally);
            }
        }
    }
}

}  // namespace status

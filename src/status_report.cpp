#include "status_report.h"

#include <cstddef>
#include <iterator>
#include <pwd.h>

namespace status {
namespace {

using daemon_ipc::Kind;
using daemon_ipc::PidState;
using ipc_access::Answer;

const char *action_word(Action action) {
    switch (action) {
    case Action::remove: return "remove";
    case Action::keep: return "keep";
    case Action::absent: return "absent";
    case Action::refused: return "refused";
    case Action::unknown: return "unknown";
    }
    return "";
}

const char *client_action_word(ClientAction action) {
    switch (action) {
    case ClientAction::remove_queue: return "remove-queue";
    case ClientAction::free_slot: return "free-slot";
    case ClientAction::keep: return "keep";
    case ClientAction::unknown: return "unknown";
    }
    return "";
}

const char *state_word(PidState state) {
    switch (state) {
    case PidState::live: return "live";
    case PidState::gone: return "gone";
    case PidState::no_access: return "no-access";
    case PidState::unknown: return "unknown";
    }
    return "";
}

const char *kind_word(Kind kind) {
    switch (kind) {
    case Kind::semaphore: return "semaphore";
    case Kind::segment: return "segment";
    case Kind::queue: return "queue";
    }
    return "";
}

const char *step_word(Step step) {
    switch (step) {
    case Step::none: return "";
    case Step::lookup: return "lookup";
    case Step::remove: return "remove";
    }
    return "";
}

const char *answer_word(Answer answer) {
    switch (answer) {
    case Answer::yes: return "yes";
    case Answer::no: return "no";
    case Answer::unknown: return "unknown";
    }
    return "";
}

const char *plural(unsigned long count, const char *one, const char *many) { return count == 1 ? one : many; }

// ---- text

void format_size(const ResourceState &state, char (&text)[32]) {
    switch (state.resource->kind) {
    case Kind::semaphore:
        std::snprintf(text, sizeof text, "%lu %s", state.size, plural(state.size, "semaphore", "semaphores"));
        break;
    case Kind::segment: std::snprintf(text, sizeof text, "%lu bytes", state.size); break;
    case Kind::queue:
        std::snprintf(text, sizeof text, "%lu %s", state.size, plural(state.size, "message", "messages"));
        break;
    }
}

void print_caller(const Inventory &inventory, std::FILE *out) {
    const ipc_access::Caller &caller = inventory.caller;
    char uid[24] = "unmapped";
    if (ipc_access::euid_mapped(caller)) std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(caller.euid));
    std::fprintf(out, "As a run by this caller meets them: uid %s, CAP_IPC_OWNER %s, CAP_SYS_ADMIN %s\n\n", uid,
                 answer_word(caller.ipc_owner), answer_word(caller.sys_admin));
}

void print_resources(const Inventory &inventory, std::FILE *out) {
    constexpr char kRow[] = "%-24s %-8s %-10s %-11s %-6s %-5s %-15s %-9s %-8s %s\n";
    std::fprintf(out, kRow, "RESOURCE", "STATE", "ID", "KEY", "OWNER", "MODE", "SIZE", "ATTACHED", "DEFAULT", "-d");
    for (const ResourceState &state : inventory.resources) {
        char id[24] = "-";
        char key[24] = "-";
        char owner[24] = "-";
        char mode[24] = "-";
        char size[32] = "-";
        char attached[24] = "-";
        if (state.key_known) std::snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(state.key));
        if (state.present) {
            std::snprintf(id, sizeof id, "%d", state.id);
            std::snprintf(owner, sizeof owner, "%u", static_cast<unsigned>(state.perm.uid));
            std::snprintf(mode, sizeof mode, "%04o", state.perm.mode);
            format_size(state, size);
            if (state.attached >= 0) std::snprintf(attached, sizeof attached, "%ld", state.attached);
        }
        const char *found = state.present                                     ? "present"
                            : listed(inventory, state.resource->kind) ? "absent"
                                                                      : "unknown";
        std::fprintf(out, kRow, state.resource->name, found, id, key, owner, mode, size,
                     attached, action_word(state.by_default), action_word(state.destructive));
    }
}

void format_client_state(const ClientState &client, char (&text)[32]) {
    if (client.state == PidState::unknown)
        std::snprintf(text, sizeof text, "unknown (errno %d)", client.err);
    else
        std::snprintf(text, sizeof text, "%s", client.state == PidState::no_access ? "no access" : state_word(client.state));
}

void format_client_queue(const ClientState &client, bool queues_listed, char (&text)[64]) {
    if (client.step == run_rules::QueueStep::requester_key)
        std::snprintf(text, sizeof text, "requester queue's key, not looked up");
    else if (client.step == run_rules::QueueStep::reserved_key)
        std::snprintf(text, sizeof text, "reserved key 0x%08x, not looked up", static_cast<unsigned>(client.queue_key));
    else if (client.queue_id == -1)
        std::snprintf(text, sizeof text, queues_listed ? "none" : "unknown: the queues cannot be listed");
    else
        std::snprintf(text, sizeof text, "id %d, %lu %s", client.queue_id, client.messages,
                      plural(client.messages, "message", "messages"));
}

void format_client_action(const ClientState &client, char (&text)[48]) {
    switch (client.action) {
    case ClientAction::remove_queue: std::snprintf(text, sizeof text, "remove queue, free slot"); return;
    case ClientAction::keep: std::snprintf(text, sizeof text, "keep"); return;
    case ClientAction::unknown: std::snprintf(text, sizeof text, "unknown"); return;
    case ClientAction::free_slot: break;
    }
    if (client.obstacle.step == Step::none)
        std::snprintf(text, sizeof text, "free slot");
    else if (client.obstacle.err == 0)
        std::snprintf(text, sizeof text, "free slot; queue may stay");
    else
        std::snprintf(text, sizeof text, "free slot; queue stays (errno %d)", client.obstacle.err);
}

void print_clients(const Inventory &inventory, std::FILE *out) {
    std::fprintf(out, "\nCLIENTS (occupied slots of the process table)\n");
    switch (inventory.table) {
    case Table::absent: std::fprintf(out, "  none: there is no process table\n"); return;
    case Table::unlisted:
    case Table::short_table:
    case Table::unreadable: std::fprintf(out, "  unknown: the process table is not read (see the warnings)\n"); return;
    case Table::read: break;
    }
    if (inventory.client_count == 0) {
        std::fprintf(out, "  none: every slot is free\n");
        return;
    }
    constexpr char kRow[] = "%-5s %-11s %-19s %-38s %s\n";
    std::fprintf(out, kRow, "SLOT", "PID", "STATE", "QUEUE", "DEFAULT RUN");
    for (std::size_t n = 0; n < inventory.client_count; ++n) {
        const ClientState &client = inventory.clients[n];
        char slot[24];
        char pid[24];
        char state[32];
        char queue[64];
        char action[48];
        std::snprintf(slot, sizeof slot, "%zu", client.slot);
        std::snprintf(pid, sizeof pid, "%d", client.pid);
        format_client_state(client, state);
        format_client_queue(client, listed(inventory, Kind::queue), queue);
        format_client_action(client, action);
        std::fprintf(out, kRow, slot, pid, state, queue, action);
    }
}

// The user name of uid here, or nullptr.
const char *user_name(uid_t uid) {
    const passwd *user = getpwuid(uid);
    return user != nullptr ? user->pw_name : nullptr;
}

// The owner as "name (uid)", or the uid alone when it has no name here.
void format_owner(uid_t uid, char (&text)[48]) {
    if (const char *name = user_name(uid); name != nullptr)
        std::snprintf(text, sizeof text, "%s (%u)", name, static_cast<unsigned>(uid));
    else
        std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(uid));
}

// An age in the largest unit that fits: <1m, 42m, 5h, 3d.
void format_age(long long seconds, char (&text)[24]) {
    if (seconds < 60)
        std::snprintf(text, sizeof text, "<1m");
    else if (seconds < 3600)
        std::snprintf(text, sizeof text, "%lldm", seconds / 60);
    else if (seconds < 86400)
        std::snprintf(text, sizeof text, "%lldh", seconds / 3600);
    else
        std::snprintf(text, sizeof text, "%lldd", seconds / 86400);
}

void format_pid(long pid, char (&text)[24]) {
    if (pid == 0)
        std::snprintf(text, sizeof text, "-");
    else
        std::snprintf(text, sizeof text, "%ld", pid);
}

void print_stranded(const Inventory &inventory, std::FILE *out) {
    std::fprintf(out, "\nSTRANDED CLIENT QUEUES (key of a gone pid that no slot holds: check each, then remove it)\n");
    if (inventory.stranded_count == 0) {
        std::fprintf(out, "  none\n");
        return;
    }
    constexpr char kRow[] = "%-11s %-10s %-11s %-16s %-9s %-9s %-5s %-8s %-8s %s\n";
    std::fprintf(out, kRow, "ID", "KEY", "PID", "OWNER", "MESSAGES", "BYTES", "AGE", "SENDER", "RECEIVER",
                 "REMOVE WITH");
    for (std::size_t n = 0; n < inventory.stranded_count; ++n) {
        const StrandedQueue &queue = inventory.stranded[n];
        char id[24];
        char key[24];
        char pid[24];
        char owner[48];
        char messages[24];
        char bytes[24];
        char age[24];
        char sender[24];
        char receiver[24];
        char command[40];
        std::snprintf(id, sizeof id, "%d", queue.id);
        std::snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(queue.key));
        std::snprintf(pid, sizeof pid, "%d", queue.pid);
        format_owner(queue.owner, owner);
        std::snprintf(messages, sizeof messages, "%lu", queue.messages);
        std::snprintf(bytes, sizeof bytes, "%lu", queue.evidence.bytes);
        format_age(inventory.taken_at - queue.evidence.changed, age);
        format_pid(queue.evidence.last_sender, sender);
        format_pid(queue.evidence.last_receiver, receiver);
        std::snprintf(command, sizeof command, "ipcrm -q %d", queue.id);
        std::fprintf(out, kRow, id, key, pid, owner, messages, bytes, age, sender, receiver, command);
    }
    if (inventory.stranded_total > inventory.stranded_count)
        std::fprintf(out, "  ... and %zu more, not listed\n", inventory.stranded_total - inventory.stranded_count);
}

// A warning with the count of the others of its kind.
void format_warning(const WarningEntry &warning, char (&text)[kTextBytes + 48]) {
    if (warning.more == 0)
        std::snprintf(text, sizeof text, "%s", warning.text);
    else
        std::snprintf(text, sizeof text, "%s (and %zu more like it)", warning.text, warning.more);
}

// What -d would add to a default run.
void print_destructive(const Inventory &inventory, std::FILE *out) {
    const Tally &d = inventory.destructive;
    if (d.table_removed && d.requester_removed)
        std::fputs("; -d would also remove the process table and the requester queue", out);
    else if (d.table_removed)
        std::fputs("; -d would also remove the process table", out);
    else if (d.requester_removed)
        std::fputs("; -d would also remove the requester queue", out);
    else if (inventory.vetoed == Answer::yes)
        std::fputs("; -d would add nothing: an inaccessible client vetoes it", out);
    else
        std::fputs("; -d would add nothing", out);
    const std::size_t refused = d.refused - inventory.by_default.refused;
    if (refused != 0) std::fprintf(out, " and would fail to remove %zu more", refused);
}

void print_summary(const Inventory &inventory, std::FILE *out) {
    const Tally &run = inventory.by_default;
    std::fputs("Summary: a default run would ", out);
    const char *joint = "";
    if (!inventory.would_clean) std::fputs("change nothing", out);
    if (run.fixed_removed != 0) {
        std::fprintf(out, "remove %zu fixed %s", run.fixed_removed, plural(run.fixed_removed, "resource", "resources"));
        joint = " and ";
    }
    if (run.queues_removed != 0) {
        std::fprintf(out, "%s%s%zu client %s", joint, *joint != '\0' ? "" : "remove ", run.queues_removed,
                     plural(run.queues_removed, "queue", "queues"));
        joint = " and ";
    }
    if (run.slots_freed != 0)
        std::fprintf(out, "%sfree %zu %s", joint, run.slots_freed, plural(run.slots_freed, "slot", "slots"));
    if (run.refused != 0)
        std::fprintf(out, "; it would fail to remove %zu fixed %s", run.refused,
                     plural(run.refused, "resource", "resources"));
    if (run.queues_stranded != 0)
        std::fprintf(out, "; it would leave %zu client %s stranded", run.queues_stranded,
                     plural(run.queues_stranded, "queue", "queues"));
    print_destructive(inventory, out);
    if (inventory.stranded_total != 0)
        std::fprintf(out, "; %zu stranded client %s to check and remove by hand", inventory.stranded_total,
                     plural(inventory.stranded_total, "queue", "queues"));
    if (!inventory.complete) std::fputs("; the report is incomplete (see the warnings)", out);
    std::fputs(".\n", out);
}

// ---- JSON

void json_string(std::FILE *out, const char *text) {
    std::fputc('"', out);
    for (const char *p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\')
            std::fprintf(out, "\\%c", c);
        else if (c < 0x20)
            std::fprintf(out, "\\u%04x", c);
        else
            std::fputc(c, out);
    }
    std::fputc('"', out);
}

void json_int_or_null(std::FILE *out, bool known, long long value) {
    if (known)
        std::fprintf(out, "%lld", value);
    else
        std::fputs("null", out);
}

void json_answer(std::FILE *out, Answer answer) {
    std::fputs(answer == Answer::unknown ? "null" : answer == Answer::yes ? "true" : "false", out);
}

void json_obstacle(std::FILE *out, const Obstacle &obstacle) {
    if (obstacle.step == Step::none) {
        std::fputs("null", out);
        return;
    }
    std::fprintf(out, "{\"step\": \"%s\", \"errno\": ", step_word(obstacle.step));
    json_int_or_null(out, obstacle.err != 0, obstacle.err);
    std::fputc('}', out);
}

void json_resource(std::FILE *out, const ResourceState &state) {
    std::fputs("{\"name\": ", out);
    json_string(out, state.resource->name);
    std::fprintf(out, ", \"kind\": \"%s\", \"key\": ", kind_word(state.resource->kind));
    json_int_or_null(out, state.key_known, state.key);
    std::fputs(", \"id\": ", out);
    json_int_or_null(out, state.present, state.id);
    std::fputs(", \"owner\": ", out);
    json_int_or_null(out, state.present, state.perm.uid);
    std::fputs(", \"mode\": ", out);
    json_int_or_null(out, state.present, state.perm.mode);
    std::fputs(", \"size\": ", out);
    json_int_or_null(out, state.present, static_cast<long long>(state.size));
    std::fputs(", \"attached\": ", out);
    json_int_or_null(out, state.present && state.attached >= 0, state.attached);
    std::fprintf(out, ", \"default\": \"%s\", \"destructive\": \"%s\", \"obstacle\": ", action_word(state.by_default),
                 action_word(state.destructive));
    json_obstacle(out, state.obstacle);
    std::fputc('}', out);
}

void json_client(std::FILE *out, const ClientState &client) {
    std::fprintf(out, "{\"slot\": %zu, \"pid\": %d, \"state\": \"%s\", \"errno\": ", client.slot, client.pid,
                 state_word(client.state));
    json_int_or_null(out, client.err != 0, client.err);
    std::fprintf(out, ", \"queue\": {\"key\": %d, \"id\": ", static_cast<int>(client.queue_key));
    json_int_or_null(out, client.queue_id != -1, client.queue_id);
    std::fputs(", \"messages\": ", out);
    json_int_or_null(out, client.queue_id != -1, static_cast<long long>(client.messages));
    std::fprintf(out, "}, \"action\": \"%s\", \"obstacle\": ", client_action_word(client.action));
    json_obstacle(out, client.obstacle);
    std::fputc('}', out);
}

void json_tally(std::FILE *out, const Tally &tally) {
    std::fprintf(out,
                 "{\"fixed_removed\": %zu, \"table_removed\": %s, \"requester_removed\": %s, \"queues_removed\": %zu, "
                 "\"slots_freed\": %zu, \"queues_stranded\": %zu, \"refused\": %zu, \"unknown\": %zu}",
                 tally.fixed_removed, tally.table_removed ? "true" : "false",
                 tally.requester_removed ? "true" : "false", tally.queues_removed, tally.slots_freed,
                 tally.queues_stranded, tally.refused, tally.unknown);
}

// Writes "[", each item by print(out, n) separated by commas, "]".
template <typename Print>
void json_array(std::FILE *out, std::size_t count, Print &&print) {
    std::fputc('[', out);
    for (std::size_t n = 0; n < count; ++n) {
        std::fputs(n == 0 ? "\n    " : ",\n    ", out);
        print(n);
    }
    std::fputs(count == 0 ? "]" : "\n  ]", out);
}

// ---- Prometheus

// A label value with \, " and newlines escaped.
void prometheus_label(std::FILE *out, const char *text) {
    std::fputc('"', out);
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '"')
            std::fprintf(out, "\\%c", *p);
        else if (*p == '\n')
            std::fputs("\\n", out);
        else
            std::fputc(*p, out);
    }
    std::fputc('"', out);
}

void prometheus_family(std::FILE *out, const char *name, const char *help) {
    std::fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

// One sample of a family whose labels are the resource's name and kind.
void prometheus_resource(std::FILE *out, const char *name, const ResourceState &state, const char *more_label,
                         const char *more_value, long long value) {
    std::fprintf(out, "%s{resource=", name);
    prometheus_label(out, state.resource->name);
    std::fprintf(out, ",kind=\"%s\"", kind_word(state.resource->kind));
    if (more_label != nullptr) {
        std::fprintf(out, ",%s=", more_label);
        prometheus_label(out, more_value);
    }
    std::fprintf(out, "} %lld\n", value);
}

}  // namespace

void print_prometheus(const Inventory &inventory, std::FILE *out) {
    prometheus_family(out, "zizirive_inspection_success",
                      "Whether zizirive-status could inspect the IPC namespace in full (1) or not (0).");
    std::fprintf(out, "zizirive_inspection_success %d\n", inventory.complete ? 1 : 0);
    prometheus_family(out, "zizirive_exit_status", "The exit status of zizirive-status (see zizirive-status(1)).");
    std::fprintf(out, "zizirive_exit_status %d\n", exit_status(inventory));

    prometheus_family(out, "zizirive_resource_present",
                      "Whether each of the Client daemon's six resources exists (1) or not (0).");
    for (const ResourceState &state : inventory.resources)
        prometheus_resource(out, "zizirive_resource_present", state, nullptr, nullptr, state.present ? 1 : 0);
    prometheus_family(out, "zizirive_resource_removed",
                      "Whether a run in each mode would remove the resource (1) or not (0).");
    for (const ResourceState &state : inventory.resources) {
        prometheus_resource(out, "zizirive_resource_removed", state, "mode", "default",
                            state.by_default == Action::remove ? 1 : 0);
        prometheus_resource(out, "zizirive_resource_removed", state, "mode", "destructive",
                            state.destructive == Action::remove ? 1 : 0);
    }

    std::size_t by_state[4] = {};
    std::size_t by_action[4] = {};
    for (std::size_t n = 0; n < inventory.client_count; ++n) {
        ++by_state[static_cast<int>(inventory.clients[n].state)];
        ++by_action[static_cast<int>(inventory.clients[n].action)];
    }
    prometheus_family(out, "zizirive_clients", "Occupied slots of the process table, by what the kernel says of the pid.");
    for (const PidState state : {PidState::live, PidState::gone, PidState::no_access, PidState::unknown})
        std::fprintf(out, "zizirive_clients{state=\"%s\"} %zu\n", state_word(state), by_state[static_cast<int>(state)]);
    prometheus_family(out, "zizirive_client_actions", "Occupied slots, by what a default run would do with them.");
    for (const ClientAction action :
         {ClientAction::remove_queue, ClientAction::free_slot, ClientAction::keep, ClientAction::unknown})
        std::fprintf(out, "zizirive_client_actions{action=\"%s\"} %zu\n", client_action_word(action),
                     by_action[static_cast<int>(action)]);

    unsigned long messages = 0;
    unsigned long bytes = 0;
    for (std::size_t n = 0; n < inventory.stranded_count; ++n) {
        messages += inventory.stranded[n].messages;
        bytes += inventory.stranded[n].evidence.bytes;
    }
    prometheus_family(out, "zizirive_stranded_queues", "Client queues that no run can reach: check each, then remove it.");
    std::fprintf(out, "zizirive_stranded_queues %zu\n", inventory.stranded_total);
    prometheus_family(out, "zizirive_stranded_queue_messages", "Messages waiting in the listed stranded queues.");
    std::fprintf(out, "zizirive_stranded_queue_messages %lu\n", messages);
    prometheus_family(out, "zizirive_stranded_queue_bytes", "Bytes waiting in the listed stranded queues.");
    std::fprintf(out, "zizirive_stranded_queue_bytes %lu\n", bytes);

    prometheus_family(out, "zizirive_run_would_clean", "Whether a default run would remove or free something (1) or not (0).");
    std::fprintf(out, "zizirive_run_would_clean %d\n", inventory.would_clean ? 1 : 0);
    prometheus_family(out, "zizirive_run_refused_resources",
                      "Resources that a run in each mode would try and fail to remove.");
    std::fprintf(out, "zizirive_run_refused_resources{mode=\"default\"} %zu\n", inventory.by_default.refused);
    std::fprintf(out, "zizirive_run_refused_resources{mode=\"destructive\"} %zu\n", inventory.destructive.refused);
    prometheus_family(out, "zizirive_run_stranded_queues",
                      "Client queues that a default run would fail to remove while it frees their slots.");
    std::fprintf(out, "zizirive_run_stranded_queues %zu\n", inventory.by_default.queues_stranded);
}

void print_text(const Inventory &inventory, std::FILE *out) {
    std::fprintf(out, "Client daemon IPC resources under %s\n", daemon_ipc::kAnchorPath);
    const Namespaces &ns = inventory.namespaces;
    if (ns.target != 0)
        std::fprintf(out, "In the namespaces of pid %ld: ipc:[%lu] mnt:[%lu] pid:[%lu]\n", ns.target, ns.ipc, ns.mnt,
                     ns.pid);
    print_caller(inventory, out);
    print_resources(inventory, out);
    print_clients(inventory, out);
    print_stranded(inventory, out);
    if (inventory.warning_count != 0) {
        std::fputs("\nWARNINGS\n", out);
        char text[kTextBytes + 48];
        for (std::size_t n = 0; n < inventory.warning_count; ++n) {
            format_warning(inventory.warnings[n], text);
            std::fprintf(out, "  ! %s\n", text);
        }
    }
    std::fputc('\n', out);
    print_summary(inventory, out);
}

void print_json(const Inventory &inventory, std::FILE *out) {
    std::fputs("{\n  \"anchor\": {\"path\": ", out);
    json_string(out, daemon_ipc::kAnchorPath);
    std::fputs(", \"error\": ", out);
    if (inventory.anchor_error[0] != '\0')
        json_string(out, inventory.anchor_error);
    else
        std::fputs("null", out);
    std::fputs("},\n  \"resources\": ", out);
    json_array(out, std::size(inventory.resources), [&](std::size_t n) { json_resource(out, inventory.resources[n]); });
    std::fputs(",\n  \"clients\": ", out);
    json_array(out, inventory.client_count, [&](std::size_t n) { json_client(out, inventory.clients[n]); });
    std::fputs(",\n  \"stranded_queues\": ", out);
    json_array(out, inventory.stranded_count, [&](std::size_t n) {
        const StrandedQueue &queue = inventory.stranded[n];
        std::fprintf(out, "{\"id\": %d, \"key\": %d, \"pid\": %d, \"messages\": %lu, \"owner\": %u, \"owner_name\": ",
                     queue.id, static_cast<int>(queue.key), queue.pid, queue.messages, static_cast<unsigned>(queue.owner));
        if (const char *name = user_name(queue.owner); name != nullptr)
            json_string(out, name);
        else
            std::fputs("null", out);
        std::fprintf(out, ", \"bytes\": %lu, \"changed\": %lld, \"age_seconds\": %lld, \"last_sender\": ",
                     queue.evidence.bytes, queue.evidence.changed, inventory.taken_at - queue.evidence.changed);
        json_int_or_null(out, queue.evidence.last_sender != 0, queue.evidence.last_sender);
        std::fputs(", \"last_receiver\": ", out);
        json_int_or_null(out, queue.evidence.last_receiver != 0, queue.evidence.last_receiver);
        std::fputc('}', out);
    });
    std::fputs(",\n  \"warnings\": ", out);
    json_array(out, inventory.warning_count, [&](std::size_t n) {
        char text[kTextBytes + 48];
        format_warning(inventory.warnings[n], text);
        json_string(out, text);
    });
    std::fprintf(out, ",\n  \"would_clean\": %s", inventory.would_clean ? "true" : "false");
    const ipc_access::Caller &caller = inventory.caller;
    std::fputs(",\n  \"caller\": {\"uid\": ", out);
    json_int_or_null(out, ipc_access::euid_mapped(caller), caller.euid);
    std::fputs(", \"cap_ipc_owner\": ", out);
    json_answer(out, caller.ipc_owner);
    std::fputs(", \"cap_sys_admin\": ", out);
    json_answer(out, caller.sys_admin);
    std::fputs("},\n  \"sweep_reached\": ", out);
    json_answer(out, inventory.sweep_reached);
    std::fprintf(out, ",\n  \"stranded_total\": %zu,\n  \"default_run\": ", inventory.stranded_total);
    json_tally(out, inventory.by_default);
    std::fputs(",\n  \"destructive_run\": ", out);
    json_tally(out, inventory.destructive);
    std::fprintf(out, ",\n  \"complete\": %s,\n  \"exit_status\": %d", inventory.complete ? "true" : "false",
                 exit_status(inventory));
    const Namespaces &ns = inventory.namespaces;
    std::fprintf(out, ",\n  \"namespaces\": {\"ipc\": %lu, \"mnt\": %lu, \"pid\": %lu, \"target\": ", ns.ipc, ns.mnt,
                 ns.pid);
    json_int_or_null(out, ns.target != 0, ns.target);
    std::fputs("}\n}\n", out);
}

}  // namespace status

#include "status_report.h"

#include <cstddef>
#include <iterator>

namespace status {
namespace {

using daemon_ipc::Kind;
using daemon_ipc::PidState;

const char *action_word(Action action) {
    switch (action) {
    case Action::remove: return "remove";
    case Action::keep: return "keep";
    case Action::absent: return "absent";
    }
    return "";
}

const char *client_action_word(ClientAction action) {
    switch (action) {
    case ClientAction::remove_queue: return "remove-queue";
    case ClientAction::free_slot: return "free-slot";
    case ClientAction::keep: return "keep";
    }
    return "";
}

const char *client_action_words(ClientAction action) {
    switch (action) {
    case ClientAction::remove_queue: return "remove queue, free slot";
    case ClientAction::free_slot: return "free slot";
    case ClientAction::keep: return "keep";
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
            std::snprintf(owner, sizeof owner, "%u", static_cast<unsigned>(state.owner));
            std::snprintf(mode, sizeof mode, "%04o", state.mode);
            format_size(state, size);
            if (state.attached >= 0) std::snprintf(attached, sizeof attached, "%ld", state.attached);
        }
        std::fprintf(out, kRow, state.resource->name, state.present ? "present" : "absent", id, key, owner, mode, size,
                     attached, action_word(state.by_default), action_word(state.destructive));
    }
}

void format_client_state(const ClientState &client, char (&text)[32]) {
    if (client.state == PidState::unknown)
        std::snprintf(text, sizeof text, "unknown (errno %d)", client.err);
    else
        std::snprintf(text, sizeof text, "%s", client.state == PidState::no_access ? "no access" : state_word(client.state));
}

void format_client_queue(const ClientState &client, char (&text)[64]) {
    if (client.pid == daemon_ipc::kRequesterPid)
        std::snprintf(text, sizeof text, "requester queue's key, not looked up");
    else if (daemon_ipc::reserved_key(client.queue_key))
        std::snprintf(text, sizeof text, "reserved key 0x%08x, not looked up", static_cast<unsigned>(client.queue_key));
    else if (client.queue_id == -1)
        std::snprintf(text, sizeof text, "none");
    else
        std::snprintf(text, sizeof text, "id %d, %lu %s", client.queue_id, client.messages,
                      plural(client.messages, "message", "messages"));
}

void print_clients(const Inventory &inventory, std::FILE *out) {
    std::fprintf(out, "\nCLIENTS (occupied slots of the process table)\n");
    if (inventory.table == Table::absent) {
        std::fprintf(out, "  none: there is no process table\n");
        return;
    }
    if (inventory.table == Table::unreadable) {
        std::fprintf(out, "  unknown: the process table cannot be read (see the warnings)\n");
        return;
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
        std::snprintf(slot, sizeof slot, "%zu", client.slot);
        std::snprintf(pid, sizeof pid, "%d", client.pid);
        format_client_state(client, state);
        format_client_queue(client, queue);
        std::fprintf(out, kRow, slot, pid, state, queue, client_action_words(client.action));
    }
}

void print_stranded(const Inventory &inventory, std::FILE *out) {
    std::fprintf(out, "\nSTRANDED CLIENT QUEUES (key of a gone pid that no slot holds: check each, then remove it)\n");
    if (inventory.stranded_count == 0) {
        std::fprintf(out, "  none\n");
        return;
    }
    constexpr char kRow[] = "%-11s %-10s %-11s %-9s %s\n";
    std::fprintf(out, kRow, "ID", "KEY", "PID", "MESSAGES", "REMOVE WITH");
    for (std::size_t n = 0; n < inventory.stranded_count; ++n) {
        const StrandedQueue &queue = inventory.stranded[n];
        char id[24];
        char key[24];
        char pid[24];
        char messages[24];
        char command[40];
        std::snprintf(id, sizeof id, "%d", queue.id);
        std::snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(queue.key));
        std::snprintf(pid, sizeof pid, "%d", queue.pid);
        std::snprintf(messages, sizeof messages, "%lu", queue.messages);
        std::snprintf(command, sizeof command, "ipcrm -q %d", queue.id);
        std::fprintf(out, kRow, id, key, pid, messages, command);
    }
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

void json_resource(std::FILE *out, const ResourceState &state) {
    std::fputs("{\"name\": ", out);
    json_string(out, state.resource->name);
    std::fprintf(out, ", \"kind\": \"%s\", \"key\": ", kind_word(state.resource->kind));
    json_int_or_null(out, state.key_known, state.key);
    std::fputs(", \"id\": ", out);
    json_int_or_null(out, state.present, state.id);
    std::fputs(", \"owner\": ", out);
    json_int_or_null(out, state.present, state.owner);
    std::fputs(", \"mode\": ", out);
    json_int_or_null(out, state.present, state.mode);
    std::fputs(", \"size\": ", out);
    json_int_or_null(out, state.present, static_cast<long long>(state.size));
    std::fputs(", \"attached\": ", out);
    json_int_or_null(out, state.present && state.attached >= 0, state.attached);
    std::fprintf(out, ", \"default\": \"%s\", \"destructive\": \"%s\"}", action_word(state.by_default),
                 action_word(state.destructive));
}

void json_client(std::FILE *out, const ClientState &client) {
    std::fprintf(out, "{\"slot\": %zu, \"pid\": %d, \"state\": \"%s\", \"errno\": ", client.slot, client.pid,
                 state_word(client.state));
    json_int_or_null(out, client.err != 0, client.err);
    std::fputs(", \"queue\": {\"key\": ", out);
    json_int_or_null(out, client.key_known, client.queue_key);
    std::fputs(", \"id\": ", out);
    json_int_or_null(out, client.queue_id != -1, client.queue_id);
    std::fputs(", \"messages\": ", out);
    json_int_or_null(out, client.queue_id != -1, static_cast<long long>(client.messages));
    std::fprintf(out, "}, \"action\": \"%s\"}", client_action_word(client.action));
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

}  // namespace

void print_summary(const Inventory &inventory, std::FILE *out) {
    const Tally counts = tally(inventory);
    std::fputs("Summary: a default run would ", out);
    const char *joint = "";
    if (counts.fixed_removed + counts.queues_removed == 0 && counts.slots_freed == 0) std::fputs("change nothing", out);
    if (counts.fixed_removed != 0) {
        std::fprintf(out, "remove %zu fixed %s", counts.fixed_removed,
                     plural(counts.fixed_removed, "resource", "resources"));
        joint = " and ";
    }
    if (counts.queues_removed != 0) {
        std::fprintf(out, "%s%s%zu client %s", joint, *joint != '\0' ? "" : "remove ", counts.queues_removed,
                     plural(counts.queues_removed, "queue", "queues"));
        joint = " and ";
    }
    if (counts.slots_freed != 0)
        std::fprintf(out, "%sfree %zu %s", joint, counts.slots_freed, plural(counts.slots_freed, "slot", "slots"));
    if (counts.table_removed_by_d && counts.requester_removed_by_d)
        std::fputs("; -d would also remove the process table and the requester queue", out);
    else if (counts.table_removed_by_d)
        std::fputs("; -d would also remove the process table", out);
    else if (counts.requester_removed_by_d)
        std::fputs("; -d would also remove the requester queue", out);
    else
        std::fputs(inventory.vetoed ? "; -d would add nothing: an inaccessible client vetoes it" : "; -d would add nothing",
                   out);
    if (inventory.stranded_count != 0)
        std::fprintf(out, "; %zu stranded client %s to check and remove by hand", inventory.stranded_count,
                     plural(inventory.stranded_count, "queue", "queues"));
    std::fputs(".\n", out);
}

void print_text(const Inventory &inventory, std::FILE *out) {
    std::fprintf(out, "Client daemon IPC resources under %s\n\n", daemon_ipc::kAnchorPath);
    print_resources(inventory, out);
    print_clients(inventory, out);
    print_stranded(inventory, out);
    if (inventory.warning_count != 0) {
        std::fputs("\nWARNINGS\n", out);
        for (std::size_t n = 0; n < inventory.warning_count; ++n) std::fprintf(out, "  ! %s\n", inventory.warnings[n]);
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
        std::fprintf(out, "{\"id\": %d, \"key\": %d, \"pid\": %d, \"messages\": %lu}", queue.id,
                     static_cast<int>(queue.key), queue.pid, queue.messages);
    });
    std::fputs(",\n  \"warnings\": ", out);
    json_array(out, inventory.warning_count, [&](std::size_t n) { json_string(out, inventory.warnings[n]); });
    std::fprintf(out, ",\n  \"would_clean\": %s\n}\n", inventory.would_clean ? "true" : "false");
}

}  // namespace status

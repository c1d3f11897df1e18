#include "status_report.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <pwd.h>
#include <span>
#include <string_view>
#include <type_traits>

namespace status {
namespace {

using daemon_ipc::Kind;
using daemon_ipc::PidState;
using run_rules::Answer;

// The report's words: C strings from literals, for printf's %s as well.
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
    case PidState::unjudged: return "not-judged";
    case PidState::not_a_pid: return "not-a-pid";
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

// Whether the anchor exists: unknown when it is there but unusable, or
// nothing could be inspected.
Answer anchor_present(const Inventory &inventory) {
    return inventory.keys_known ? Answer::yes : inventory.anchor_absent ? Answer::no : Answer::unknown;
}

const char *plural(unsigned long long count, const char *one, const char *many) { return count == 1 ? one : many; }

// ---- writing

// Text written to the report and counted, so that a table's cell can be
// padded to its width whatever it holds.
class Cell {
  public:
    explicit Cell(std::FILE *out) : out_(out) {}
    Cell &put(std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), out_);
        written_ += text.size();
        return *this;
    }
    [[gnu::format(printf, 2, 3)]] Cell &print(const char *format, ...) {
        va_list args;
        va_start(args, format);
        const int count = std::vfprintf(out_, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
        va_end(args);
        if (count > 0) written_ += static_cast<std::size_t>(count);
        return *this;
    }
    std::size_t written() const { return written_; }

  private:
    std::FILE *out_;
    std::size_t written_ = 0;
};

// What an ipcrm command of the report is run through: an id names an
// object of its IPC namespace alone, so a target's is removed in the
// target's, by this machine's ipcrm; nothing for the caller's own.
void ipcrm_prefix(const Inventory &inventory, char (&prefix)[64]) {
    prefix[0] = '\0';
    if (inventory.namespaces.target != 0)
        std::snprintf(prefix, sizeof prefix, "nsenter --target %ld --ipc ", inventory.namespaces.target);
}

// The user name of uid here, or nullptr. Stranded queues mostly share an
// owner, and each lookup may read the whole user database: the last answer
// is kept (getpwuid's storage holds it until the next call). 4000 stranded
// queues of root's: 17.6 M instructions and about 5 ms, 23.6 M and 8.8 ms
// asking each time (callgrind, and the wall clock). The objects of another
// process's namespaces (--target) have no name here: this machine's user
// database names other users, and the target's own is the target's to
// write, never to be read as configuration or code (a name service
// module of its choosing).
const char *user_name(const Inventory &inventory, uid_t uid) {
    if (inventory.namespaces.target != 0) return nullptr;
    static bool asked = false;
    static uid_t last_uid = 0;
    static const char *last_name = nullptr;
    if (!asked || uid != last_uid) {
        const passwd *user = getpwuid(uid);
        asked = true;
        last_uid = uid;
        last_name = user != nullptr ? user->pw_name : nullptr;
    }
    return last_name;
}

// ---- text from the system (user names): neither a terminal's escape
// sequence nor a byte that is not UTF-8 goes out as it stands.

// The length of the UTF-8 sequence at at (1 to 4) and its code point in
// code, or 0 when the bytes there are not a whole, shortest, valid one.
std::size_t utf8_sequence(const unsigned char *at, std::uint32_t &code) {
    const unsigned char lead = at[0];
    std::size_t length = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1FU;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0FU;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07U;
        least = 0x10000;
    } else {
        return 0;
    }
    for (std::size_t n = 1; n < length; ++n) {
        if ((at[n] & 0xC0U) != 0x80) return 0;  // the string's end (NUL) stops here too
        code = code << 6 | (at[n] & 0x3FU);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// C0, DEL and C1: what a terminal may take for the start of a command.
bool control(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Text for a terminal: control characters and bytes that are not UTF-8 as
// octal escapes (\033), as ls prints them, and the backslash doubled.
void add_safely(Cell &out, const char *text) {
    const auto *at = reinterpret_cast<const unsigned char *>(text);
    while (*at != '\0') {
        std::uint32_t code = 0;
        const std::size_t length = utf8_sequence(at, code);
        if (length != 0 && !control(code)) {
            if (code == '\\') out.put("\\");
            out.put({reinterpret_cast<const char *>(at), length});
            at += length;
            continue;
        }
        for (std::size_t n = 0; n < std::max<std::size_t>(length, 1); ++n, ++at) out.print("\\%03o", *at);
    }
}

// "[", each item by print(n) separated by commas, "]".
template <typename Print>
void json_array(std::FILE *out, std::size_t count, Print &&print) {
    std::fputc('[', out);
    for (std::size_t n = 0; n < count; ++n) {
        std::fputs(n == 0 ? "\n    " : ",\n    ", out);
        print(n);
    }
    std::fputs(count == 0 ? "]" : "\n  ]", out);
}

// A JSON string: quotes, backslashes and control characters escaped, and
// each byte that is not UTF-8 as U+FFFD, so that the document stays valid.
void json_string(std::FILE *out, const char *text) {
    std::fputc('"', out);
    const auto *at = reinterpret_cast<const unsigned char *>(text);
    while (*at != '\0') {
        std::uint32_t code = 0;
        const std::size_t length = utf8_sequence(at, code);
        if (length == 0) {
            std::fputs("\\ufffd", out);
            ++at;
            continue;
        }
        if (code == '"' || code == '\\')
            std::fprintf(out, "\\%c", static_cast<char>(code));
        else if (control(code))
            std::fprintf(out, "\\u%04x", static_cast<unsigned>(code));
        else
            std::fwrite(at, 1, length, out);
        at += length;
    }
    std::fputc('"', out);
}

void json_word(std::FILE *out, std::string_view word) {
    std::fputc('"', out);
    std::fwrite(word.data(), 1, word.size(), out);
    std::fputc('"', out);
}

void json_bool(std::FILE *out, bool value) { std::fputs(value ? "true" : "false", out); }

void json_answer(std::FILE *out, Answer answer) {
    std::fputs(answer == Answer::unknown ? "null" : answer == Answer::yes ? "true" : "false", out);
}

// A whole number, or null when it is not known.
void json_number(std::FILE *out, bool known, long long value) {
    if (!known) {
        std::fputs("null", out);
        return;
    }
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    std::fwrite(digits, 1, static_cast<std::size_t>(written.ptr - digits), out);
}

// A run's counts; null when nothing could be predicted (without the
// anchor no outcome is known).
void json_tally(std::FILE *out, const Inventory &inventory, const Tally &tally) {
    if (!keys_decided(inventory)) {
        std::fputs("null", out);
        return;
    }
    std::fprintf(out, "{\"fixed_removed\": %zu, \"table_removed\": ", tally.fixed_removed);
    json_bool(out, tally.table_removed);
    std::fputs(", \"requester_removed\": ", out);
    json_bool(out, tally.requester_removed);
    std::fprintf(out,
                 ", \"queues_removed\": %zu, \"slots_freed\": %zu, \"queues_stranded\": %zu, \"refused\": %zu, "
                 "\"unknown\": %zu}",
                 tally.queues_removed, tally.slots_freed, tally.queues_stranded, tally.refused, tally.unknown);
}

// ---- tables, in lsipc's manner: each column is described once by what it
// holds of a row, and one renderer per format shows every column. The text
// table and the JSON objects name the columns they show, in their order.

// What a column holds of a row. What is not known shows as "-" in the
// text and as null in JSON.
struct Value {
    bool known = true;
    long long number = 0;
    const char *text = nullptr;  // the shapes with words
};

// How a value shows in each format.
enum class Shape {
    number,     // decimal in both
    key,        // 0x%08x in the text, a number in JSON
    mode,       // octal in the text, a number in JSON
    age,        // in its largest unit in the text (42m), seconds in JSON
    described,  // the text's words in the text (3 semaphores), the number in JSON
    word,       // the report's own words, as they stand in both
    name,       // text from the system: escaped in the text, a JSON string
    owner,      // "name (uid)", or the uid without a name, in the text; the uid in JSON
    object,     // an object of the column's members, in JSON alone
};

// Room for the words that a column formats for one cell.
struct Scratch {
    char text[96];
};

template <typename Row>
struct Column {
    const char *header;  // in the text table
    const char *member;  // in the JSON object
    std::size_t width;   // the text cell is padded with blanks to it, then one more
    Shape shape;
    Value (*value)(const Inventory &, const Row &, Scratch &);
    std::span<const Column *const> members = {};  // Shape::object
};

template <typename Row>
using Columns = std::span<const Column<Row> *const>;

Value number(bool known, long long value) { return {known, value, nullptr}; }
Value words(const char *text) { return {true, 0, text}; }

[[gnu::format(printf, 2, 3)]] Value formatted(Scratch &scratch, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(scratch.text, sizeof scratch.text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    return words(scratch.text);
}

// An age in the largest unit that fits: <1m, 42m, 5h, 3d.
void age(Cell &cell, long long seconds) {
    if (seconds < 60)
        cell.put("<1m");
    else if (seconds < 3600)
        cell.print("%lldm", seconds / 60);
    else if (seconds < 86400)
        cell.print("%lldh", seconds / 3600);
    else
        cell.print("%lldd", seconds / 86400);
}

// A cell of the text table.
void put_text(Shape shape, const Value &value, Cell &cell) {
    if (!value.known) {
        cell.put("-");
        return;
    }
    switch (shape) {
    case Shape::number: cell.print("%lld", value.number); return;
    case Shape::key: cell.print("0x%08x", static_cast<unsigned>(value.number)); return;
    case Shape::mode: cell.print("%04llo", value.number); return;
    case Shape::age: age(cell, value.number); return;
    case Shape::described:
    case Shape::word: cell.put(value.text); return;
    case Shape::name: add_safely(cell, value.text); return;
    case Shape::owner:
        if (value.text == nullptr) {
            cell.print("%lld", value.number);
            return;
        }
        add_safely(cell, value.text);
        cell.print(" (%lld)", value.number);
        return;
    case Shape::object: return;
    }
}

// Ends a cell of a text table: blanks to its width, as printf's %-*s,
// and the one between cells.
void pad(std::FILE *out, const Cell &cell, std::size_t width) {
    static constexpr char kBlanks[] = "                                        ";  // wider than any column
    static_assert(sizeof kBlanks > 38 + 1);
    const std::size_t blanks = (cell.written() < width ? width - cell.written() : 0) + 1;
    std::fwrite(kBlanks, 1, blanks, out);
}

// The text table: a header line, then a line per row.
template <typename Row>
void print_table(const Inventory &inventory, std::type_identity_t<Columns<Row>> columns, const Row *rows,
                 std::size_t count, std::FILE *out) {
    const auto line = [&](auto &&put) {
        for (std::size_t n = 0; n < columns.size(); ++n) {
            Cell cell(out);
            put(*columns[n], cell);
            if (n + 1 < columns.size()) pad(out, cell, columns[n]->width);
        }
        std::fputc('\n', out);
    };
    line([](const Column<Row> &column, Cell &cell) { cell.put(column.header); });
    for (std::size_t r = 0; r < count; ++r)
        line([&](const Column<Row> &column, Cell &cell) {
            Scratch scratch;
            put_text(column.shape, column.value(inventory, rows[r], scratch), cell);
        });
}

// ", \"member\": " in one write: a JSON report of 1000 stranded queues
// writes 11000 of them. CPU against the floor (scripts/bench status 40):
// 1.386x so, 1.469x with a write apiece for its four parts, and 1.505x,
// over the budget of 1.5x, with a printf for each.
void member_name(std::FILE *out, std::string_view separator, std::string_view member) {
    char head[64];
    const std::size_t length = std::min(member.size(), sizeof head - separator.size() - 4);
    char *at = std::copy(separator.begin(), separator.end(), head);
    *at++ = '"';
    at = std::copy_n(member.begin(), length, at);
    at = std::copy_n("\": ", 3, at);
    std::fwrite(head, 1, static_cast<std::size_t>(at - head), out);
}

// One JSON object of a table's row.
template <typename Row>
void print_object(const Inventory &inventory, std::type_identity_t<Columns<Row>> columns, const Row &row,
                  std::FILE *out) {
    const char *separator = "{";
    for (const Column<Row> *column : columns) {
        member_name(out, separator, column->member);
        separator = ", ";
        Scratch scratch;
        const Value value = column->value(inventory, row, scratch);
        switch (value.known ? column->shape : Shape::number) {
        case Shape::number:
        case Shape::key:
        case Shape::mode:
        case Shape::age:
        case Shape::described:
        case Shape::owner: json_number(out, value.known, value.number); break;
        case Shape::word: json_word(out, value.text); break;
        case Shape::name: json_string(out, value.text); break;
        case Shape::object: print_object(inventory, column->members, row, out); break;
        }
    }
    std::fputc('}', out);
}

// What stood in a run's way, in the JSON of a resource or a client: null
// for nothing.
template <typename Row>
constexpr Column<Row> kObstacleStep{nullptr, "step", 0, Shape::word, [](const Inventory &, const Row &r, Scratch &) {
                                        return words(step_word(r.obstacle.step));
                                    }};
template <typename Row>
constexpr Column<Row> kObstacleErrno{
    nullptr, "errno", 0, Shape::number,
    [](const Inventory &, const Row &r, Scratch &) { return number(r.obstacle.err != 0, r.obstacle.err); }};
template <typename Row>
constexpr const Column<Row> *kObstacleMembers[] = {&kObstacleStep<Row>, &kObstacleErrno<Row>};
template <typename Row>
constexpr Column<Row> kObstacle{
    nullptr,
    "obstacle",
    0,
    Shape::object,
    [](const Inventory &, const Row &r, Scratch &) { return Value{r.obstacle.step != Step::none}; },
    kObstacleMembers<Row>};

// ---- the resources

namespace resource {
using C = Column<ResourceState>;
constexpr C kName{"RESOURCE", "name", 24, Shape::word,
                  [](const Inventory &, const ResourceState &r, Scratch &) { return words(r.resource->name); }};
constexpr C kKind{nullptr, "kind", 0, Shape::word, [](const Inventory &, const ResourceState &r, Scratch &) {
                      return words(kind_word(r.resource->kind));
                  }};
constexpr C kState{"STATE", nullptr, 8, Shape::word, [](const Inventory &inventory, const ResourceState &r, Scratch &) {
                       return words(r.present ? "present" : presence_known(inventory, r) ? "absent" : "unknown");
                   }};
constexpr C kKey{"KEY", "key", 11, Shape::key,
                 [](const Inventory &, const ResourceState &r, Scratch &) { return number(r.key_known, r.key); }};
constexpr C kId{"ID", "id", 10, Shape::number,
                [](const Inventory &, const ResourceState &r, Scratch &) { return number(r.present, r.id); }};
constexpr C kOwner{"OWNER", "owner", 6, Shape::number,
                   [](const Inventory &, const ResourceState &r, Scratch &) { return number(r.present, r.perm.uid); }};
constexpr C kMode{"MODE", "mode", 5, Shape::mode,
                  [](const Inventory &, const ResourceState &r, Scratch &) { return number(r.present, r.perm.mode); }};
constexpr C kSize{"SIZE", "size", 15, Shape::described, [](const Inventory &, const ResourceState &r, Scratch &s) {
                      const char *unit = r.resource->kind == Kind::segment ? "bytes"
                                         : r.resource->kind == Kind::semaphore
                                             ? plural(r.size, "semaphore", "semaphores")
                                             : plural(r.size, "message", "messages");
                      Value value = formatted(s, "%llu %s", r.size, unit);
                      value.known = r.present;
                      value.number = static_cast<long long>(r.size);
                      return value;
                  }};
constexpr C kAttached{"ATTACHED", "attached", 9, Shape::number,
                      [](const Inventory &, const ResourceState &r, Scratch &) {
                          return number(r.present && r.attached >= 0, r.attached);
                      }};
constexpr C kDefault{"DEFAULT", "default", 8, Shape::word, [](const Inventory &, const ResourceState &r, Scratch &) {
                         return words(action_word(r.by_default));
                     }};
constexpr C kDestructive{"-d", "destructive", 0, Shape::word, [](const Inventory &, const ResourceState &r, Scratch &) {
                             return words(action_word(r.destructive));
                         }};

// clang-format off: the order of each format
constexpr const C *kText[] = {&kName, &kState, &kId,       &kKey,     &kOwner,
                              &kMode, &kSize,  &kAttached, &kDefault, &kDestructive};
constexpr const C *kJson[] = {&kName,
                              &kKind,
                              &kKey,
                              &kId,
                              &kOwner,
                              &kMode,
                              &kSize,
                              &kAttached,
                              &kDefault,
                              &kDestructive,
                              &kObstacle<ResourceState>};
// clang-format on
}  // namespace resource

// ---- the clients

namespace client {
using C = Column<ClientState>;
constexpr C kSlot{"SLOT", "slot", 5, Shape::number, [](const Inventory &, const ClientState &c, Scratch &) {
                      return number(true, static_cast<long long>(c.slot));
                  }};
constexpr C kPid{"PID", "pid", 11, Shape::number,
                 [](const Inventory &, const ClientState &c, Scratch &) { return number(true, c.pid); }};
constexpr C kState{nullptr, "state", 0, Shape::word,
                   [](const Inventory &, const ClientState &c, Scratch &) { return words(state_word(c.state)); }};
constexpr C kStateText{"STATE", nullptr, 19, Shape::word, [](const Inventory &, const ClientState &c, Scratch &s) {
                           switch (c.state) {
                           case PidState::unknown: return formatted(s, "unknown (errno %d)", c.err);
                           case PidState::no_access: return words("no access");
                           case PidState::unjudged: return words("not judged");
                           case PidState::not_a_pid: return words("not a pid");
                           case PidState::live:
                           case PidState::gone: break;
                           }
                           return words(state_word(c.state));
                       }};
constexpr C kErrno{nullptr, "errno", 0, Shape::number,
                   [](const Inventory &, const ClientState &c, Scratch &) { return number(c.err != 0, c.err); }};

constexpr C kQueueKey{nullptr, "key", 0, Shape::number,
                      [](const Inventory &, const ClientState &c, Scratch &) { return number(true, c.queue_key); }};
constexpr C kQueueId{nullptr, "id", 0, Shape::number, [](const Inventory &, const ClientState &c, Scratch &) {
                         return number(c.queue_id != -1, c.queue_id);
                     }};
constexpr C kQueueMessages{nullptr, "messages", 0, Shape::number,
                           [](const Inventory &, const ClientState &c, Scratch &) {
                               return number(c.queue_id != -1, static_cast<long long>(c.messages));
                           }};
constexpr const C *kQueueMembers[] = {&kQueueKey, &kQueueId, &kQueueMessages};
constexpr C kQueue{
    nullptr,      "queue", 0, Shape::object, [](const Inventory &, const ClientState &, Scratch &) { return Value{}; },
    kQueueMembers};
constexpr C kQueueText{
    "QUEUE", nullptr, 38, Shape::word, [](const Inventory &inventory, const ClientState &c, Scratch &s) {
        // A run's rule for a gone client's key, told of every client's.
        key_t key = 0;
        const run_rules::QueueStep step = run_rules::queue_step(
            c.pid, [&](key_t &derived) { return derived = c.queue_key, true; }, key);
        if (step == run_rules::QueueStep::requester_key) return words("requester queue's key, not looked up");
        if (step == run_rules::QueueStep::reserved_key)
            return formatted(s, "reserved key 0x%08x, not looked up", static_cast<unsigned>(c.queue_key));
        if (c.queue_id == -1)
            return words(listed(inventory, Kind::queue) ? "none" : "unknown: the queues cannot be listed");
        return formatted(s, "id %d, %llu %s", c.queue_id, c.messages, plural(c.messages, "message", "messages"));
    }};

constexpr C kAction{nullptr, "action", 0, Shape::word, [](const Inventory &, const ClientState &c, Scratch &) {
                        return words(client_action_word(c.action));
                    }};
constexpr C kActionText{"DEFAULT RUN", nullptr, 0, Shape::word,
                        [](const Inventory &, const ClientState &c, Scratch &s) {
                            switch (c.action) {
                            case ClientAction::remove_queue: return words("remove queue, free slot");
                            case ClientAction::keep: return words("keep");
                            case ClientAction::unknown: return words("unknown");
                            case ClientAction::free_slot: break;
                            }
                            if (c.obstacle.step == Step::none) return words("free slot");
                            if (c.obstacle.cause == Cause::unknown) return words("free slot; queue may stay");
                            return formatted(s, "free slot; queue stays (errno %d)", c.obstacle.err);
                        }};

constexpr const C *kText[] = {&kSlot, &kPid, &kStateText, &kQueueText, &kActionText};
constexpr const C *kJson[] = {&kSlot, &kPid, &kState, &kErrno, &kQueue, &kAction, &kObstacle<ClientState>};
}  // namespace client

// ---- the stranded queues

namespace stranded {
using C = Column<StrandedQueue>;
constexpr C kId{"ID", "id", 11, Shape::number,
                [](const Inventory &, const StrandedQueue &q, Scratch &) { return number(true, q.id); }};
constexpr C kKey{"KEY", "key", 10, Shape::key,
                 [](const Inventory &, const StrandedQueue &q, Scratch &) { return number(true, q.key); }};
constexpr C kPid{"PID", "pid", 11, Shape::number,
                 [](const Inventory &, const StrandedQueue &q, Scratch &) { return number(true, q.pid); }};
constexpr C kMessages{"MESSAGES", "messages", 9, Shape::number,
                      [](const Inventory &, const StrandedQueue &q, Scratch &) {
                          return number(true, static_cast<long long>(q.messages));
                      }};
constexpr C kOwner{"OWNER", "owner", 16, Shape::owner,
                   [](const Inventory &inventory, const StrandedQueue &q, Scratch &) {
                       return Value{true, q.owner, user_name(inventory, q.owner)};
                   }};
constexpr C kOwnerName{nullptr, "owner_name", 0, Shape::name,
                       [](const Inventory &inventory, const StrandedQueue &q, Scratch &) {
                           const char *name = user_name(inventory, q.owner);
                           return Value{name != nullptr, 0, name};
                       }};
constexpr C kBytes{"BYTES", "bytes", 9, Shape::number, [](const Inventory &, const StrandedQueue &q, Scratch &) {
                       return number(true, static_cast<long long>(q.evidence.bytes));
                   }};
constexpr C kChanged{nullptr, "changed", 0, Shape::number, [](const Inventory &, const StrandedQueue &q, Scratch &) {
                         return number(true, q.evidence.changed);
                     }};
constexpr C kAge{"AGE", "age_seconds", 5, Shape::age,
                 [](const Inventory &inventory, const StrandedQueue &q, Scratch &) {
                     return number(true, inventory.taken_at - q.evidence.changed);
                 }};
constexpr C kSender{"SENDER", "last_sender", 8, Shape::number,
                    [](const Inventory &, const StrandedQueue &q, Scratch &) {
                        return number(q.evidence.last_sender != 0, q.evidence.last_sender);
                    }};
constexpr C kReceiver{"RECEIVER", "last_receiver", 8, Shape::number,
                      [](const Inventory &, const StrandedQueue &q, Scratch &) {
                          return number(q.evidence.last_receiver != 0, q.evidence.last_receiver);
                      }};
constexpr C kRemoveWith{"REMOVE WITH", nullptr, 0, Shape::word,
                        [](const Inventory &inventory, const StrandedQueue &q, Scratch &s) {
                            char prefix[64];
                            ipcrm_prefix(inventory, prefix);
                            return formatted(s, "%sipcrm -q %d", prefix, q.id);
                        }};

// clang-format off: the order of each format
constexpr const C *kText[] = {&kId,    &kKey, &kPid,    &kOwner,    &kMessages,
                              &kBytes, &kAge, &kSender, &kReceiver, &kRemoveWith};
constexpr const C *kJson[] = {&kId,    &kKey,     &kPid, &kMessages, &kOwner,   &kOwnerName,
                              &kBytes, &kChanged, &kAge, &kSender,   &kReceiver};
// clang-format on
}  // namespace stranded

// ---- text

void print_caller(const Inventory &inventory, std::FILE *out) {
    const ipc_access::Caller &caller = inventory.caller;
    char uid[24] = "unmapped";
    if (ipc_access::euid_mapped(caller)) std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(caller.euid));
    std::fprintf(out, "As a run by this caller meets them: uid %s, CAP_IPC_OWNER %s, CAP_SYS_ADMIN %s\n\n", uid,
                 answer_word(caller.ipc_owner), answer_word(caller.sys_admin));
}

// Whether the daemon runs decides what to do: a run removes a running
// daemon's semaphores, so a running one is restarted through its unit,
// whose drop-in cleans before it starts; but only in its own pid namespace
// are its clients judged, so the advice of a restart holds only there.
void print_daemon(const Inventory &inventory, std::FILE *out) {
    if (inventory.anchor_absent) {
        std::fprintf(out,
                     "No Client daemon here: %s does not exist, so no key can be derived; a run finds and removes "
                     "nothing\n\n",
                     daemon_ipc::kAnchorPath);
        return;
    }
    if (inventory.daemon_running == Answer::yes && !daemon_ipc::slots_judged(inventory.pids)) {
        std::fputs(
            "The Client daemon looks alive (its process table is in use), its clients in another pid "
            "namespace: do not clean under it; see the warnings for where its clients are judged\n\n",
            out);
        return;
    }
    switch (inventory.daemon_running) {
    case Answer::yes:
        std::fputs(
            "The Client daemon looks alive (its process table is in use): do not clean under it; restart it "
            "through its unit, whose drop-in cleans\n\n",
            out);
        break;
    case Answer::no: std::fputs("The Client daemon is not running\n\n", out); break;
    case Answer::unknown: std::fputs("Whether the Client daemon runs is unknown\n\n", out); break;
    }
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
    print_table(inventory, client::kText, inventory.clients, inventory.client_count, out);
}

// Why the stranded queues are not all known, or nullptr.
const char *stranded_unknown_because(const Inventory &inventory) {
    if (inventory.stranded_known) return nullptr;
    if (!listed(inventory, Kind::queue)) return "the queues cannot be listed";
    if (!inventory.clients_known) return "the process table's slots, which lead a run to the queues, are not read";
    return "whether a queue's pid is gone is known only in the Client daemon's pid namespace";
}

void print_stranded(const Inventory &inventory, std::FILE *out) {
    std::fprintf(out, "\nSTRANDED CLIENT QUEUES (key of a gone pid that no slot holds: check each, then remove it)\n");
    if (const char *why = stranded_unknown_because(inventory); why != nullptr) {
        std::fprintf(out, "  unknown: %s\n", why);
        return;
    }
    if (inventory.stranded_count == 0) {
        std::fprintf(out, "  none\n");
        return;
    }
    print_table(inventory, stranded::kText, inventory.stranded, inventory.stranded_count, out);
    if (inventory.stranded_total > inventory.stranded_count)
        std::fprintf(out, "  ... and %zu more, not listed\n", inventory.stranded_total - inventory.stranded_count);
}

// Whether BY HAND is shown: the slots cannot be judged here, so no run
// from here removes a client's queue or the table.
bool by_hand_shown(const Inventory &inventory) {
    return state_of(inventory, daemon_ipc::kProcessTable).present && !daemon_ipc::slots_judged(inventory.pids);
}

// Each command that removes the table or the queue of an occupied slot,
// as print calls it: the command, then what it removes.
template <typename Print>
void by_hand_commands(const Inventory &inventory, Print &&print) {
    char prefix[64];
    ipcrm_prefix(inventory, prefix);
    char command[96];
    char what[64];
    std::snprintf(command, sizeof command, "%sipcrm -m %d", prefix, state_of(inventory, daemon_ipc::kProcessTable).id);
    print(command, "the process table");
    for (std::size_t n = 0; n < inventory.client_count; ++n) {
        const ClientState &client = inventory.clients[n];
        if (client.queue_id == -1) continue;
        std::snprintf(command, sizeof command, "%sipcrm -q %d", prefix, client.queue_id);
        std::snprintf(what, sizeof what, "the queue of slot %zu (pid %d)", client.slot, client.pid);
        print(command, what);
    }
}

void print_by_hand(const Inventory &inventory, std::FILE *out) {
    if (!by_hand_shown(inventory)) return;
    std::fputs(
        "\nBY HAND (no run from here judges these clients: only once the Client daemon and every client of "
        "its table have ended)\n",
        out);
    by_hand_commands(inventory,
                     [&](const char *command, const char *what) { std::fprintf(out, "  %-40s %s\n", command, what); });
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
    else if (state_of(inventory, daemon_ipc::kProcessTable).destructive != Action::unknown &&
             state_of(inventory, daemon_ipc::kRequesterQueue).destructive != Action::unknown)
        std::fputs("; -d would add nothing", out);
    // What -d would do with the two that it alone removes, where that
    // cannot be known.
    for (const daemon_ipc::Resource *resource : {&daemon_ipc::kProcessTable, &daemon_ipc::kRequesterQueue})
        if (state_of(inventory, *resource).destructive == Action::unknown)
            std::fprintf(out, "; whether -d would remove the %s is unknown", resource->name);
    const std::size_t refused = d.refused - inventory.by_default.refused;
    if (refused != 0) std::fprintf(out, " and would fail to remove %zu more", refused);
}

void print_summary(const Inventory &inventory, std::FILE *out) {
    const Tally &run = inventory.by_default;
    std::fputs("Summary: a default run would ", out);
    const char *joint = "";
    if (inventory.would_clean == Answer::no) std::fputs("change nothing", out);
    if (inventory.would_clean == Answer::unknown) std::fputs("change what cannot be known here", out);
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

// Whether every outcome of a run is known, so that its counts are whole.
bool tally_known(const Inventory &inventory, const Tally &tally) {
    return keys_decided(inventory) && tally.unknown == 0;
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
    prometheus_family(out, "zizirive_anchor_present",
                      "Whether the key anchor exists (1) or not (0: no Client daemon here, nothing to clean).");
    if (const Answer present = anchor_present(inventory); present != Answer::unknown)
        std::fprintf(out, "zizirive_anchor_present %d\n", present == Answer::yes ? 1 : 0);

    // What cannot be known has no sample: absent, never 0.
    prometheus_family(out, "zizirive_daemon_running",
                      "Whether the Client daemon looks alive (1: its process table is attached, or its creator "
                      "lives) or not (0); a run would remove a running daemon's semaphores.");
    if (inventory.daemon_running != Answer::unknown)
        std::fprintf(out, "zizirive_daemon_running %d\n", inventory.daemon_running == Answer::yes ? 1 : 0);
    prometheus_family(out, "zizirive_resource_present",
                      "Whether each of the Client daemon's six resources exists (1) or not (0).");
    for (const ResourceState &state : inventory.resources)
        if (presence_known(inventory, state))
            prometheus_resource(out, "zizirive_resource_present", state, nullptr, nullptr, state.present ? 1 : 0);
    prometheus_family(out, "zizirive_run_would_remove",
                      "Whether a run in each mode would remove the resource (1) or not (0).");
    for (const ResourceState &state : inventory.resources) {
        if (state.by_default != Action::unknown)
            prometheus_resource(out, "zizirive_run_would_remove", state, "mode", "default",
                                state.by_default == Action::remove ? 1 : 0);
        if (state.destructive != Action::unknown)
            prometheus_resource(out, "zizirive_run_would_remove", state, "mode", "destructive",
                                state.destructive == Action::remove ? 1 : 0);
    }

    std::size_t by_state[6] = {};
    std::size_t by_action[4] = {};
    for (std::size_t n = 0; n < inventory.client_count; ++n) {
        ++by_state[static_cast<int>(inventory.clients[n].state)];
        ++by_action[static_cast<int>(inventory.clients[n].action)];
    }
    prometheus_family(out, "zizirive_clients",
                      "Occupied slots of the process table, by what the kernel says of the pid.");
    if (inventory.clients_known)
        for (const PidState state : {PidState::live, PidState::gone, PidState::no_access, PidState::unknown,
                                     PidState::unjudged, PidState::not_a_pid})
            std::fprintf(out, "zizirive_clients{state=\"%s\"} %zu\n", state_word(state),
                         by_state[static_cast<int>(state)]);
    prometheus_family(out, "zizirive_client_actions", "Occupied slots, by what a default run would do with them.");
    if (inventory.clients_known)
        for (const ClientAction action :
             {ClientAction::remove_queue, ClientAction::free_slot, ClientAction::keep, ClientAction::unknown})
            std::fprintf(out, "zizirive_client_actions{action=\"%s\"} %zu\n", client_action_word(action),
                         by_action[static_cast<int>(action)]);

    prometheus_family(out, "zizirive_stranded_queues",
                      "Client queues that no run can reach: check each, then remove it.");
    if (inventory.stranded_known) std::fprintf(out, "zizirive_stranded_queues %zu\n", inventory.stranded_total);
    prometheus_family(out, "zizirive_stranded_queue_messages", "Messages waiting in the stranded queues.");
    if (inventory.stranded_known)
        std::fprintf(out, "zizirive_stranded_queue_messages %llu\n", inventory.stranded_messages);
    prometheus_family(out, "zizirive_stranded_queue_bytes", "Bytes waiting in the stranded queues.");
    if (inventory.stranded_known) std::fprintf(out, "zizirive_stranded_queue_bytes %llu\n", inventory.stranded_bytes);

    prometheus_family(out, "zizirive_run_would_clean",
                      "Whether a default run would remove or free something (1) or not (0).");
    if (inventory.would_clean != Answer::unknown)
        std::fprintf(out, "zizirive_run_would_clean %d\n", inventory.would_clean == Answer::yes ? 1 : 0);
    // A count of a run with an outcome that cannot be known may be short.
    prometheus_family(out, "zizirive_run_refused_resources",
                      "Resources that a run in each mode would try and fail to remove.");
    if (tally_known(inventory, inventory.by_default))
        std::fprintf(out, "zizirive_run_refused_resources{mode=\"default\"} %zu\n", inventory.by_default.refused);
    if (tally_known(inventory, inventory.destructive))
        std::fprintf(out, "zizirive_run_refused_resources{mode=\"destructive\"} %zu\n", inventory.destructive.refused);
    prometheus_family(out, "zizirive_run_stranded_queues",
                      "Client queues that a default run would fail to remove while it frees their slots.");
    if (tally_known(inventory, inventory.by_default))
        std::fprintf(out, "zizirive_run_stranded_queues %zu\n", inventory.by_default.queues_stranded);
}

void print_text(const Inventory &inventory, std::FILE *out) {
    std::fprintf(out, "Client daemon IPC resources under %s\n", daemon_ipc::kAnchorPath);
    const Namespaces &ns = inventory.namespaces;
    if (ns.target != 0)
        std::fprintf(out, "In the namespaces of pid %ld: ipc:[%lu] mnt:[%lu] pid:[%lu]\n", ns.target, ns.ipc, ns.mnt,
                     ns.pid);
    print_caller(inventory, out);
    print_daemon(inventory, out);
    print_table(inventory, resource::kText, inventory.resources, std::size(inventory.resources), out);
    print_clients(inventory, out);
    print_stranded(inventory, out);
    print_by_hand(inventory, out);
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
    std::fputs(", \"present\": ", out);
    json_answer(out, anchor_present(inventory));
    std::fputs("},\n  \"resources\": ", out);
    json_array(out, std::size(inventory.resources),
               [&](std::size_t n) { print_object(inventory, resource::kJson, inventory.resources[n], out); });
    // What cannot be known is null, never an empty list or 0.
    std::fputs(",\n  \"clients\": ", out);
    if (inventory.clients_known)
        json_array(out, inventory.client_count,
                   [&](std::size_t n) { print_object(inventory, client::kJson, inventory.clients[n], out); });
    else
        std::fputs("null", out);
    std::fputs(",\n  \"stranded_queues\": ", out);
    if (inventory.stranded_known)
        json_array(out, inventory.stranded_count,
                   [&](std::size_t n) { print_object(inventory, stranded::kJson, inventory.stranded[n], out); });
    else
        std::fputs("null", out);
    std::fputs(",\n  \"by_hand\": ", out);
    if (by_hand_shown(inventory)) {
        std::fputs("[", out);
        const char *joint = "";
        by_hand_commands(inventory, [&](const char *command, const char *) {
            std::fputs(joint, out);
            json_string(out, command);
            joint = ", ";
        });
        std::fputs("]", out);
    } else {
        std::fputs("null", out);
    }
    std::fputs(",\n  \"warnings\": ", out);
    json_array(out, inventory.warning_count, [&](std::size_t n) {
        char text[kTextBytes + 48];
        format_warning(inventory.warnings[n], text);
        json_string(out, text);
    });
    std::fputs(",\n  \"would_clean\": ", out);
    json_answer(out, inventory.would_clean);
    std::fputs(",\n  \"daemon_running\": ", out);
    json_answer(out, inventory.daemon_running);
    const ipc_access::Caller &caller = inventory.caller;
    std::fputs(",\n  \"caller\": {\"uid\": ", out);
    json_number(out, ipc_access::euid_mapped(caller), caller.euid);
    std::fputs(", \"cap_ipc_owner\": ", out);
    json_answer(out, caller.ipc_owner);
    std::fputs(", \"cap_sys_admin\": ", out);
    json_answer(out, caller.sys_admin);
    std::fputs("},\n  \"sweep_reached\": ", out);
    json_answer(out, inventory.sweep_reached);
    std::fputs(",\n  \"stranded_total\": ", out);
    json_number(out, inventory.stranded_known, static_cast<long long>(inventory.stranded_total));
    std::fputs(",\n  \"default_run\": ", out);
    json_tally(out, inventory, inventory.by_default);
    std::fputs(",\n  \"destructive_run\": ", out);
    json_tally(out, inventory, inventory.destructive);
    std::fputs(",\n  \"complete\": ", out);
    json_bool(out, inventory.complete);
    std::fprintf(out, ",\n  \"exit_status\": %d", exit_status(inventory));
    const Namespaces &ns = inventory.namespaces;
    std::fprintf(out, ",\n  \"namespaces\": {\"ipc\": %lu, \"mnt\": %lu, \"pid\": %lu, \"target\": ", ns.ipc, ns.mnt,
                 ns.pid);
    json_number(out, ns.target != 0, ns.target);
    std::fputs("}\n}\n", out);
}

}  // namespace status

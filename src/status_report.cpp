/*
 * Renders a filled Inventory in one of three forms: a text report for a person, a JSON document,
 * or Prometheus gauges. The text report prints its fixed parts with printf. The clients and
 * stranded queues can run to thousands of rows, so each of those is built in a Line and passed
 * through a buffered Writer that keeps track of table cells across flushes. Text that comes from
 * the system, such as user names, goes through add_safely or json_string, so a terminal escape or
 * a byte that is not UTF-8 never goes out as it stands. The one state shared between calls is
 * user_name's cache of the last uid it looked up.
 */
#include "status_report.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <pwd.h>
#include <string_view>
#include <type_traits>
#include <utility>

namespace status {
namespace {

using daemon_ipc::Kind;
using daemon_ipc::PidState;
using ipc_access::Answer;

// These words are what the text table, the JSON fields and the Prometheus labels show; a value
// outside the listed enumerators falls out of the switch and gives an empty word.
std::string_view action_word(Action action) {
    switch (action) {
    case Action::remove: return "remove";
    case Action::keep: return "keep";
    case Action::absent: return "absent";
    case Action::refused: return "refused";
    case Action::unknown: return "unknown";
    }
    return "";
}

std::string_view client_action_word(ClientAction action) {
    switch (action) {
    case ClientAction::remove_queue: return "remove-queue";
    case ClientAction::free_slot: return "free-slot";
    case ClientAction::keep: return "keep";
    case ClientAction::unknown: return "unknown";
    }
    return "";
}

// "not-judged" is the word used in JSON and in labels; the clients' table prints "not judged" with
// a space (see add_client_state).
std::string_view state_word(PidState state) {
    switch (state) {
    case PidState::live: return "live";
    case PidState::gone: return "gone";
    case PidState::no_access: return "no-access";
    case PidState::unknown: return "unknown";
    case PidState::unjudged: return "not-judged";
    }
    return "";
}

std::string_view kind_word(Kind kind) {
    switch (kind) {
    case Kind::semaphore: return "semaphore";
    case Kind::segment: return "segment";
    case Kind::queue: return "queue";
    }
    return "";
}

// Step::none maps to an empty word; json_obstacle returns before it could ask for it.
std::string_view step_word(Step step) {
    switch (step) {
    case Step::none: return "";
    case Step::lookup: return "lookup";
    case Step::remove: return "remove";
    }
    return "";
}

std::string_view answer_word(Answer answer) {
    switch (answer) {
    case Answer::yes: return "yes";
    case Answer::no: return "no";
    case Answer::unknown: return "unknown";
    }
    return "";
}

// Only a count of exactly 1 takes the singular, so 0 gives "0 messages".
const char *plural(unsigned long count, const char *one, const char *many) { return count == 1 ? one : many; }

// Whether the report knows if the resource exists: its key and its list
// were read.
bool presence_known(const Inventory &inventory, const ResourceState &state) {
    // Presence is known only when the key is known and the kind's list was read; otherwise the row
    // shows "unknown" and Prometheus emits no present sample.
    return state.key_known && listed(inventory, state.resource->kind);
}

// ---- writing text

constexpr auto kPowersOfTen = [] {
    // std::exchange stores the old power and moves on, so powers[i] is 10 to the i, from 1 up to
    // 10^19; number_length indexes this table by its guessed digit count.
    std::array<unsigned long long, 20> powers{};
    unsigned long long power = 1;
    for (unsigned long long &each : powers) each = std::exchange(power, power * 10);
    return powers;
}();

// Two characters for each number below 100, read at offset 2*n; put_digits copies one pair per
// division by 100.
constexpr char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

// A 64-space run that Line::cell and Writer::cell copy in one constant-length move, then advance
// only by the pad.
constexpr auto kSpaces = [] {
    std::array<char, 64> spaces{};
    spaces.fill(' ');
    return spaces;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// The spaces that end a cell of filled characters: up to width, as
// printf's %-*s, and the one between cells.
constexpr std::size_t cell_padding(std::size_t filled, std::size_t width) {
    // Example: 3 characters in a 5-wide cell give 2 + 1 = 3 spaces; 7 characters in the same cell
    // overflow it and get only the single separating space.
    return (filled < width ? width - filled : 0) + 1;
}

// The digits of magnitude, written so that the last ends before end.
template <typename Unsigned>
void put_digits(char *end, Unsigned magnitude) {
    // Writes backwards from end, two digits per step. For 12345 it writes "45", then "23", then a
    // single "1", so the digits end exactly at end.
    for (; magnitude >= 100; magnitude /= 100) {
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * (magnitude % 100), 2);
    }
    // One or two digits remain; a lone digit is written as a character so that 0 still prints "0".
    if (magnitude >= 10)
        std::memcpy(end - 2, kDigitPairs + 2 * magnitude, 2);
    else
        end[-1] = static_cast<char>('0' + magnitude);
}

// How many characters put_number writes for value: at most 20.
template <typename Integer>
std::size_t number_length(Integer value) {
    // bool is excluded, so a flag never prints as a number by accident.
    static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
    // Negation is done in unsigned arithmetic, which gives the right magnitude even for the most
    // negative value of the type.
    auto magnitude = static_cast<unsigned long long>(value);
    std::size_t sign = 0;
    if constexpr (std::is_signed_v<Integer>) {
        if (value < 0) {
            magnitude = 0ULL - magnitude;
            sign = 1;
        }
    }
    // log10 from log2, without a loop: 1233/4096 is just over log10(2).
    const auto bits = static_cast<int>(std::bit_width(magnitude | 1));
    // bits * 1233 >> 12 is floor(bits * log10(2)), one less than or equal to the digit count.
    // Example: 100 has 7 bits, 7*1233 = 8631, >>12 = 2, and 101 >= 10^2 adds 1, giving 3 digits;
    // 99 gives 2.
    const int guess = (bits * 1233) >> 12;
    // magnitude | 1 makes 0 count as one digit, since bit_width(1) is 1, the guess is 0 and 1 >=
    // 10^0. The largest 64-bit value gives a guess of 19 plus 1, which is 20 characters.
    return sign + static_cast<std::size_t>(guess) + ((magnitude | 1) >= kPowersOfTen[guess] ? 1 : 0);
}

// Writes value in decimal at at, as printf's %d and %u, in number_length
// characters; returns the end.
template <typename Integer>
char *put_number(char *at, Integer value, std::size_t length) {
    // The length from number_length includes the sign, so the digits end at at + length and the
    // '-' sits at at.
    auto magnitude = static_cast<unsigned long long>(value);
    if constexpr (std::is_signed_v<Integer>) {
        if (value < 0) {
            *at = '-';
            magnitude = 0ULL - magnitude;
        }
    }
    // Most numbers fit in 32 bits, whose divisions are cheaper.
    if (magnitude <= 0xFFFFFFFFU)
        put_digits(at + length, static_cast<std::uint32_t>(magnitude));
    else
        put_digits(at + length, magnitude);
    // Callers must pass number_length(value) as length; any other length would leave the digits
    // misplaced against the returned end.
    return at + length;
}

// Writes key as printf's 0x%08x at at; returns the end.
char *put_key(char *at, key_t key) {
    *at++ = '0';
    *at++ = 'x';
    // Eight nibbles from the top one down, so a key is always 10 characters with its leading
    // zeros. The cast to unsigned makes a negative key print as its 32-bit pattern.
    for (int shift = 28; shift >= 0; shift -= 4) *at++ = kHexDigits[(static_cast<unsigned>(key) >> shift) & 0xFU];
    return at;
}

// One line of the report of bounded length, built in place without a
// check at each step: a row of the clients' table or a client's JSON
// object, whose fields all have bounded widths.
class Line {
  public:
    // The write position points into the object's own buffer, so copying it would leave the copy
    // writing into the original; copying is therefore deleted.
    Line() = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // N counts the literal's NUL, so N - 1 bytes are copied and the terminator never enters the
    // line.
    template <std::size_t N>
    Line &add(const char (&text)[N]) {
        std::memcpy(at_, text, N - 1);  // of a constant length: a few moves
        at_ += N - 1;
        return *this;
    }
    Line &add(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
        return *this;
    }
    Line &add(char c) {
        *at_++ = c;
        return *this;
    }
    // The same digit writer as Writer::number, with no room check, because every field of a row
    // has a bounded width.
    template <typename Integer>
    Line &number(Integer value) {
        at_ = put_number(at_, value, number_length(value));
        return *this;
    }
    Line &key(key_t key) {
        at_ = put_key(at_, key);
        return *this;
    }
    // Ends a cell of a table: pads it with spaces to width, as printf's
    // %-*s, then adds the space between cells.
    Line &cell(std::size_t width) {
        // Spaces are copied up to 64 past at_; only the first pad of them stay in the line, since
        // the next add or cell starts writing at the new at_.
        std::memcpy(at_, kSpaces.data(), kSpaces.size());  // what lies past the pad is written over
        at_ += cell_padding(static_cast<std::size_t>(at_ - cell_), width);
        // The next cell's width is measured from here, so one cell's overflow does not shift the
        // columns after it beyond a single space.
        cell_ = at_;
        return *this;
    }
    // A view of the line so far; it stays valid only until the next clear or add.
    std::string_view text() const { return {buffer_, static_cast<std::size_t>(at_ - buffer_)}; }
    // Resetting both pointers lets one Line be reused for every row, as print_clients and
    // print_json do.
    void clear() { at_ = cell_ = buffer_; }

  private:
    // The longest line is a client's JSON object of about 220 characters;
    // a cell's padding writes 64 past the end.
    char buffer_[512] = {};
    // at_ is where the next character goes; cell_ is where the current cell began.
    char *at_ = buffer_;
    char *cell_ = buffer_;
};

// Report text built in place and handed to the stream a few kilobytes at a
// time, when full and when it ends. The lists of clients and stranded
// queues run to thousands of lines: a formatted print per field costs more
// than taking the inventory.
class Writer {
  public:
    // The stream must outlive the Writer; text reaches it only at a flush, when the buffer is full
    // or when the Writer is destroyed.
    explicit Writer(std::FILE *out) : out_(out) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    // Whatever is left is written here, so anything printed to the same stream after the Writer's
    // scope ends comes after its text.
    ~Writer() { flush(); }

    Writer &add(char c) {
        // Makes room for one byte; a full buffer is written out first.
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
        return *this;
    }
    Writer &add(const char *text) { return add(text, std::strlen(text)); }
    Writer &add(std::string_view text) { return add(text.data(), text.size()); }
    Writer &add(const char *text, std::size_t length) {
        // Text longer than the free space goes in pieces across flushes instead of being refused.
        if (length > sizeof buffer_ - used_) return add_in_parts(text, length);
        std::memcpy(buffer_ + used_, text, length);  // of a constant length, mostly: a few moves
        used_ += length;
        return *this;
    }
    // In decimal, as printf's %d and %u.
    template <typename Integer>
    Writer &number(Integer value) {
        // At most 20 characters, so a single flush always leaves room for the number.
        const std::size_t digits = number_length(value);
        if (sizeof buffer_ - used_ < digits) flush();
        // used_ is recomputed from the end pointer that put_number returns.
        used_ = static_cast<std::size_t>(put_number(buffer_ + used_, value, digits) - buffer_);
        return *this;
    }
    // As printf's 0x%08x.
    Writer &key(key_t key) {
        // put_key writes exactly 10 characters with no NUL, so the whole array is added.
        char text[10];
        put_key(text, key);
        return add(text, sizeof text);
    }
    // Ends a cell of a table: pads it with spaces to width, as printf's
    // %-*s, then adds the space between cells.
    Writer &cell(std::size_t width) {
        // length() counts flushed bytes as well, so a cell that began before a flush is still
        // measured in full.
        const std::size_t pad = cell_padding(length() - cell_start_, width);
        // The fast path needs room for all 64 spaces, not just the pad, because it always copies
        // the whole run.
        if (pad <= kSpaces.size() && sizeof buffer_ - used_ >= kSpaces.size()) {
            // A run of constant length is a few stores; what lies past the
            // pad is written over by what follows.
            std::memcpy(buffer_ + used_, kSpaces.data(), kSpaces.size());
            used_ += pad;
        } else {
            // The slow path, near the buffer's end or for a pad over 64, adds one space at a time
            // and flushes as needed.
            for (std::size_t n = 0; n < pad; ++n) add(' ');
        }
        cell_start_ = length();
        return *this;
    }
    // Ends a row and starts the first cell of the next one at the new length.
    Writer &line() {
        add('\n');
        cell_start_ = length();
        return *this;
    }

  private:
    // Kept out of line so that the common add path stays small.
    [[gnu::noinline]] Writer &add_in_parts(const char *text, std::size_t length) {
        while (length != 0) {
            if (used_ == sizeof buffer_) flush();
            // Each part fills what is free; the loop flushes whenever the buffer is full, until
            // the text is all copied.
            const std::size_t part = std::min(length, sizeof buffer_ - used_);
            std::memcpy(buffer_ + used_, text, part);
            used_ += part;
            text += part;
            length -= part;
        }
        return *this;
    }
    // The total text produced so far, flushed or not; cell widths are measured against it.
    std::size_t length() const { return flushed_ + used_; }
    void flush() {
        // The flushed count grows even when used_ is 0, and fwrite's result is not checked.
        if (used_ != 0) std::fwrite(buffer_, 1, used_, out_);
        flushed_ += used_;
        used_ = 0;
    }

    std::FILE *out_;
    char buffer_[4096] = {};
    std::size_t used_ = 0;
    // Grows by each flush; together with used_ it gives length().
    std::size_t flushed_ = 0;     // handed to out_ so far
    std::size_t cell_start_ = 0;  // length() where the cell began
};

// ---- text

void format_size(const ResourceState &state, char (&text)[32]) {
    // The unit depends on the kind: a count of semaphores, bytes for a segment, a count of
    // messages for a queue.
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
    // Stays "unmapped" unless the effective uid maps into this namespace.
    char uid[24] = "unmapped";
    // The uid is printed only when ipc_access::euid_mapped says it maps.
    if (ipc_access::euid_mapped(caller)) std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(caller.euid));
    std::fprintf(out, "As a run by this caller meets them: uid %s, CAP_IPC_OWNER %s, CAP_SYS_ADMIN %s\n\n", uid,
                 answer_word(caller.ipc_owner).data(), answer_word(caller.sys_admin).data());
}

// Whether the daemon runs decides what to do: a run removes a running
// daemon's semaphores, so a running one is restarted through its unit,
// whose drop-in cleans before it starts.
void print_daemon(const Inventory &inventory, std::FILE *out) {
    // Each of the three answers prints a line, and the unknown case is stated rather than guessed.
    switch (inventory.daemon_running) {
    case Answer::yes:
        std::fputs("The Client daemon looks alive (its process table is in use): do not clean under it; restart it "
                   "through its unit, whose drop-in cleans\n\n",
                   out);
        break;
    case Answer::no: std::fputs("The Client daemon is not running\n\n", out); break;
    case Answer::unknown: std::fputs("Whether the Client daemon runs is unknown\n\n", out); break;
    }
}

void print_resources(const Inventory &inventory, std::FILE *out) {
    // Column widths fixed for printf; the header and every row share this one format, so the
    // columns line up.
    constexpr char kRow[] = "%-24s %-8s %-10s %-11s %-6s %-5s %-15s %-9s %-8s %s\n";
    std::fprintf(out, kRow, "RESOURCE", "STATE", "ID", "KEY", "OWNER", "MODE", "SIZE", "ATTACHED", "DEFAULT", "-d");
    for (const ResourceState &state : inventory.resources) {
        // Every field starts as "-" and is filled only when its source is known.
        char id[24] = "-";
        char key[24] = "-";
        char owner[24] = "-";
        char mode[24] = "-";
        char size[32] = "-";
        char attached[24] = "-";
        // The key can be known while the object is absent, so it is filled independently of
        // present.
        if (state.key_known) std::snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(state.key));
        if (state.present) {
            std::snprintf(id, sizeof id, "%d", state.id);
            std::snprintf(owner, sizeof owner, "%u", static_cast<unsigned>(state.perm.uid));
            std::snprintf(mode, sizeof mode, "%04o", state.perm.mode);
            format_size(state, size);
            // Only segments carry an attach count; a negative value leaves the cell at "-".
            if (state.attached >= 0) std::snprintf(attached, sizeof attached, "%ld", state.attached);
        }
        // "absent" is claimed only when presence_known holds; otherwise a resource that was not
        // found reads "unknown".
        const char *found = state.present                      ? "present"
                            : presence_known(inventory, state) ? "absent"
                                                               : "unknown";
        std::fprintf(out, kRow, state.resource->name, found, id, key, owner, mode, size,
                     attached, action_word(state.by_default).data(), action_word(state.destructive).data());
    }
}

void add_client_state(Line &row, const ClientState &client) {
    // An unknown pid state shows the errno that left it undecided, for example "unknown (errno
    // 1)".
    if (client.state == PidState::unknown)
        row.add("unknown (errno ").number(client.err).add(')');
    else
        row.add(client.state == PidState::no_access  ? "no access"
                : client.state == PidState::unjudged ? "not judged"
                                                     : state_word(client.state));
}

void add_client_queue(Line &row, const ClientState &client, bool queues_listed) {
    // The step is checked first: requester and reserved keys are never looked up, so no id or
    // count is shown for them even if one exists.
    if (client.step == run_rules::QueueStep::requester_key)
        row.add("requester queue's key, not looked up");
    else if (client.step == run_rules::QueueStep::reserved_key)
        row.add("reserved key ").key(client.queue_key).add(", not looked up");
    else if (client.queue_id == -1)
        row.add(queues_listed ? "none" : "unknown: the queues cannot be listed");
    else
        row.add("id ").number(client.queue_id).add(", ").number(client.messages).add(
            client.messages == 1 ? std::string_view(" message") : std::string_view(" messages"));
}

void add_client_action(Line &row, const ClientState &client) {
    // The cases that need no obstacle detail return at once; only free_slot goes on to explain the
    // queue.
    switch (client.action) {
    case ClientAction::remove_queue: row.add("remove queue, free slot"); return;
    case ClientAction::keep: row.add("keep"); return;
    case ClientAction::unknown: row.add("unknown"); return;
    case ClientAction::free_slot: break;
    }
    // free_slot with no obstacle means no queue to remove; an obstacle with errno 0 means the
    // outcome is unknown; a nonzero errno means the removal would be refused.
    if (client.obstacle.step == Step::none)
        row.add("free slot");
    else if (client.obstacle.err == 0)
        row.add("free slot; queue may stay");
    else
        row.add("free slot; queue stays (errno ").number(client.obstacle.err).add(')');
}

// The table is printed only when the process table was read; every other state prints one line and
// returns.
void print_clients(const Inventory &inventory, std::FILE *out) {
    std::fprintf(out, "\nCLIENTS (occupied slots of the process table)\n");
    switch (inventory.table) {
    case Table::absent: std::fprintf(out, "  none: there is no process table\n"); return;
    case Table::unlisted:
    case Table::short_table:
    case Table::unreadable: std::fprintf(out, "  unknown: the process table is not read (see the warnings)\n"); return;
    case Table::read: break;
    }
    // A read table with no occupied slot is reported as every slot free.
    if (inventory.client_count == 0) {
        std::fprintf(out, "  none: every slot is free\n");
        return;
    }
    // Destroyed at the function's end, which writes out the rows before the next section's
    // fprintf.
    Writer rows(out);
    // These widths match the cell calls for each row below, so the header lines up with the rows.
    rows.add("SLOT").cell(5).add("PID").cell(11).add("STATE").cell(19).add("QUEUE").cell(38).add("DEFAULT RUN").line();
    const bool queues_listed = listed(inventory, Kind::queue);
    // One Line is reused for every client; clear resets it at the start of each row.
    Line row;
    for (std::size_t n = 0; n < inventory.client_count; ++n) {
        const ClientState &client = inventory.clients[n];
        row.clear();
        row.number(client.slot).cell(5).number(client.pid).cell(11);
        add_client_state(row, client);
        add_client_queue(row.cell(19), client, queues_listed);
        add_client_action(row.cell(38), client);
        // The row, with its newline, goes to the Writer in one add.
        rows.add(row.add('\n').text());
    }
}

// The user name of uid here, or nullptr. Stranded queues mostly share an
// owner, and each lookup may read the whole user database: the last
// answer is kept (getpwuid's storage holds it until the next call).
const char *user_name(uid_t uid) {
    // asked tells the first call apart from uid 0: without it, a first lookup of uid 0 would match
    // the initial last_uid and return nullptr without asking.
    static bool asked = false;
    static uid_t last_uid = 0;
    static const char *last_name = nullptr;
    if (!asked || uid != last_uid) {
        const passwd *user = getpwuid(uid);
        asked = true;
        last_uid = uid;
        // Only the pointer is kept, so it refers to getpwuid's storage and is good only until the
        // next getpwuid call anywhere.
        last_name = user != nullptr ? user->pw_name : nullptr;
    }
    return last_name;
}

// ---- text from the system (user names): neither a terminal's escape
// sequence nor a byte that is not UTF-8 goes out as it stands.

// The length of the UTF-8 sequence at at (1 to 4) and its code point in
// code, or 0 when the bytes there are not a whole, shortest, valid one.
std::size_t utf8_sequence(const unsigned char *at, std::uint32_t &code) {
    // An ASCII byte is its own code point and a one-byte sequence.
    const unsigned char lead = at[0];
    std::size_t length = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    // C0 and C1 are left out because they could only start overlong two-byte forms, and F5 and
    // above would exceed U+10FFFF; all of these return 0.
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
    // Each continuation byte adds six bits. Example: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9, which is
    // at least 0x80, so the sequence is 2 bytes long.
    for (std::size_t n = 1; n < length; ++n) {
        if ((at[n] & 0xC0U) != 0x80) return 0;  // the string's end (NUL) stops here too
        code = code << 6 | (at[n] & 0x3FU);
    }
    // This rejects overlong forms such as E0 80 80, whose value 0 is below 0x800, along with
    // values above U+10FFFF and UTF-16 surrogates.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// C0, DEL and C1: what a terminal may take for the start of a command.
bool control(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Text for a terminal: control characters and bytes that are not UTF-8 as
// octal escapes (\033), as ls prints them, and the backslash doubled.
void add_safely(Writer &out, const char *text) {
    // The text is read as unsigned bytes so that the comparisons against 0x80 and above work
    // whatever the sign of char is.
    const auto *at = reinterpret_cast<const unsigned char *>(text);
    while (*at != '\0') {
        std::uint32_t code = 0;
        const std::size_t length = utf8_sequence(at, code);
        // A valid sequence that is not a control character is copied unchanged, multibyte letters
        // included.
        if (length != 0 && !control(code)) {
            // A backslash is doubled so that a literal backslash cannot be mistaken for one of the
            // escapes below.
            if (code == '\\') out.add('\\');
            out.add(reinterpret_cast<const char *>(at), length);
            at += length;
            continue;
        }
        // Each byte of a control sequence is escaped, or the single byte when the sequence is
        // invalid. Example: ESC gives \033; U+0085, two bytes, gives \302\205.
        for (std::size_t n = 0; n < std::max<std::size_t>(length, 1); ++n, ++at) {
            char escape[5];
            // snprintf needs 5 bytes for the NUL, but only the 4 characters of the escape are
            // added.
            std::snprintf(escape, sizeof escape, "\\%03o", *at);
            out.add(escape, 4);
        }
    }
}

// The owner as "name (uid)", or the uid alone when it has no name here.
void add_owner(Writer &row, uid_t uid) {
    // Only the name goes through add_safely; the uid in parentheses is digits written by number.
    if (const char *name = user_name(uid); name != nullptr) {
        add_safely(row, name);
        row.add(" (").number(uid).add(')');
    } else {
        row.number(uid);
    }
}

// An age in the largest unit that fits: <1m, 42m, 5h, 3d.
void add_age(Writer &row, long long seconds) {
    // Integer division truncates: 7199 seconds show as "1h", and any value below 60, negative ones
    // included, shows as "<1m".
    if (seconds < 60)
        row.add("<1m");
    else if (seconds < 3600)
        row.number(seconds / 60).add('m');
    else if (seconds < 86400)
        row.number(seconds / 3600).add('h');
    else
        row.number(seconds / 86400).add('d');
}

void add_pid(Writer &row, long pid) {
    // A pid of 0 means there is none to show, so the cell reads "-".
    if (pid == 0)
        row.add('-');
    else
        row.number(pid);
}

void print_stranded(const Inventory &inventory, std::FILE *out) {
    std::fprintf(out, "\nSTRANDED CLIENT QUEUES (key of a gone pid that no slot holds: check each, then remove it)\n");
    // With no stored queue the section is just "none", even if stranded_total is larger.
    if (inventory.stranded_count == 0) {
        std::fprintf(out, "  none\n");
        return;
    }
    {
        // The braces end the Writer's life, so its rows are written out before the "... and N
        // more" line printed with fprintf below.
        Writer rows(out);
        // The widths here and in each row must agree, or the columns drift.
        rows.add("ID").cell(11).add("KEY").cell(10).add("PID").cell(11).add("OWNER").cell(16).add("MESSAGES").cell(9);
        rows.add("BYTES").cell(9).add("AGE").cell(5).add("SENDER").cell(8).add("RECEIVER").cell(8).add("REMOVE WITH");
        rows.line();
        for (std::size_t n = 0; n < inventory.stranded_count; ++n) {
            const StrandedQueue &queue = inventory.stranded[n];
            rows.number(queue.id).cell(11).key(queue.key).cell(10).number(queue.pid).cell(11);
            add_owner(rows, queue.owner);
            rows.cell(16).number(queue.messages).cell(9).number(queue.evidence.bytes).cell(9);
            // The age is taken from the inventory's timestamp, not the current clock, so it
            // matches the moment the queue was read.
            add_age(rows, inventory.taken_at - queue.evidence.changed);
            add_pid(rows.cell(5), queue.evidence.last_sender);
            add_pid(rows.cell(8), queue.evidence.last_receiver);
            // The last column is the command that removes the queue, built from the same id.
            rows.cell(8).add("ipcrm -q ").number(queue.id).line();
        }
    }
    // Only the first stranded_count queues are stored; the rest are counted in stranded_total and
    // reported here by number.
    if (inventory.stranded_total > inventory.stranded_count)
        std::fprintf(out, "  ... and %zu more, not listed\n", inventory.stranded_total - inventory.stranded_count);
}

// A warning with the count of the others of its kind.
void format_warning(const WarningEntry &warning, char (&text)[kTextBytes + 48]) {
    // The text buffer has 48 bytes beyond a warning's own size, for the "(and N more like it)"
    // suffix.
    if (warning.more == 0)
        std::snprintf(text, sizeof text, "%s", warning.text);
    else
        std::snprintf(text, sizeof text, "%s (and %zu more like it)", warning.text, warning.more);
}

// What -d would add to a default run.
void print_destructive(const Inventory &inventory, std::FILE *out) {
    // Only the first true branch prints, so one clause describes what -d adds, or says why it adds
    // nothing.
    const Tally &d = inventory.destructive;
    // "would add nothing" is said only when neither the table's nor the requester's -d outcome is
    // unknown.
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
    // The refusals -d has beyond the default run's, appended to whichever clause was printed
    // above.
    const std::size_t refused = d.refused - inventory.by_default.refused;
    if (refused != 0) std::fprintf(out, " and would fail to remove %zu more", refused);
}

// Writes a single sentence: what a default run does, then clauses joined by semicolons, then a
// full stop.
void print_summary(const Inventory &inventory, std::FILE *out) {
    const Tally &run = inventory.by_default;
    std::fputs("Summary: a default run would ", out);
    // joint is empty until a first clause is printed. Example: 2 fixed, 1 queue and 3 slots give
    // "remove 2 fixed resources and 1 client queue and free 3 slots".
    const char *joint = "";
    if (!inventory.would_clean) std::fputs("change nothing", out);
    if (run.fixed_removed != 0) {
        std::fprintf(out, "remove %zu fixed %s", run.fixed_removed, plural(run.fixed_removed, "resource", "resources"));
        joint = " and ";
    }
    // The word "remove" is written only when no clause came before, so "remove 1 client queue"
    // does not repeat it.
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
    // The -d clauses come after the default run's, in the same sentence.
    print_destructive(inventory, out);
    if (inventory.stranded_total != 0)
        std::fprintf(out, "; %zu stranded client %s to check and remove by hand", inventory.stranded_total,
                     plural(inventory.stranded_total, "queue", "queues"));
    // An incomplete inventory is flagged in the summary itself, so the sentence is not read as the
    // whole picture.
    if (!inventory.complete) std::fputs("; the report is incomplete (see the warnings)", out);
    std::fputs(".\n", out);
}

// ---- JSON

// A JSON string: quotes, backslashes and control characters escaped, and
// each byte that is not UTF-8 as U+FFFD, so that the document stays valid.
void json_string(Writer &out, const char *text) {
    // Used for every string the JSON carries that comes from the system or from a warning.
    out.add('"');
    const auto *at = reinterpret_cast<const unsigned char *>(text);
    while (*at != '\0') {
        std::uint32_t code = 0;
        const std::size_t length = utf8_sequence(at, code);
        // Each invalid byte becomes one U+FFFD and the scan moves on by a single byte, so a run of
        // bad bytes gives as many replacements.
        if (length == 0) {
            out.add("\\ufffd");
            ++at;
            continue;
        }
        if (code == '"' || code == '\\')
            out.add('\\').add(static_cast<char>(code));
        else if (control(code))
            out.add("\\u00").add(kHexDigits[code >> 4]).add(kHexDigits[code & 0xFU]);
        else
            out.add(reinterpret_cast<const char *>(at), length);
        at += length;
    }
    out.add('"');
}

// Templated on the output so that it works both on the Writer and on a client's Line.
template <typename Out, typename Integer>
void json_int_or_null(Out &out, bool known, Integer value) {
    if (known)
        out.number(value);
    else
        out.add("null");
}

// JSON's literal booleans, unquoted.
void json_bool(Writer &out, bool value) { out.add(value ? "true" : "false"); }

void json_answer(Writer &out, Answer answer) {
    // An unknown answer becomes null, never false.
    out.add(answer == Answer::unknown ? "null" : answer == Answer::yes ? "true" : "false");
}

template <typename Out>
void json_obstacle(Out &out, const Obstacle &obstacle) {
    // A missing obstacle is null; otherwise an object whose errno is null when the refusal's errno
    // is unknown (0).
    if (obstacle.step == Step::none) {
        out.add("null");
        return;
    }
    // step_word gives "lookup" or "remove" here, since the none step returned above.
    out.add("{\"step\": \"").add(step_word(obstacle.step)).add("\", \"errno\": ");
    json_int_or_null(out, obstacle.err != 0, obstacle.err);
    out.add('}');
}

void json_resource(Writer &out, const ResourceState &state) {
    out.add("{\"name\": ");
    json_string(out, state.resource->name);
    out.add(", \"kind\": \"").add(kind_word(state.resource->kind)).add("\", \"key\": ");
    // The key is a plain decimal number in JSON, not the hex text of the table.
    json_int_or_null(out, state.key_known, state.key);
    out.add(", \"id\": ");
    json_int_or_null(out, state.present, state.id);
    out.add(", \"owner\": ");
    json_int_or_null(out, state.present, state.perm.uid);
    out.add(", \"mode\": ");
    json_int_or_null(out, state.present, state.perm.mode);
    out.add(", \"size\": ");
    json_int_or_null(out, state.present, state.size);
    out.add(", \"attached\": ");
    // attached is null both for an absent resource and for a kind with no attach count.
    json_int_or_null(out, state.present && state.attached >= 0, state.attached);
    out.add(", \"default\": \"").add(action_word(state.by_default)).add("\", \"destructive\": \"");
    out.add(action_word(state.destructive)).add("\", \"obstacle\": ");
    json_obstacle(out, state.obstacle);
    out.add('}');
}

// Built in out, then handed to writer.
void json_client(Writer &writer, Line &out, const ClientState &client) {
    // The Line is passed in by print_json and reused across clients; it is cleared here before
    // each object.
    out.clear();
    out.add("{\"slot\": ").number(client.slot).add(", \"pid\": ").number(client.pid);
    out.add(", \"state\": \"").add(state_word(client.state)).add("\", \"errno\": ");
    json_int_or_null(out, client.err != 0, client.err);
    out.add(", \"queue\": {\"key\": ").number(client.queue_key).add(", \"id\": ");
    json_int_or_null(out, client.queue_id != -1, client.queue_id);
    out.add(", \"messages\": ");
    json_int_or_null(out, client.queue_id != -1, client.messages);
    out.add("}, \"action\": \"").add(client_action_word(client.action)).add("\", \"obstacle\": ");
    json_obstacle(out, client.obstacle);
    writer.add(out.add('}').text());
}

void json_stranded(Writer &out, const StrandedQueue &queue, long long taken_at) {
    out.add("{\"id\": ").number(queue.id).add(", \"key\": ").number(queue.key).add(", \"pid\": ").number(queue.pid);
    out.add(", \"messages\": ").number(queue.messages).add(", \"owner\": ").number(queue.owner);
    out.add(", \"owner_name\": ");
    if (const char *name = user_name(queue.owner); name != nullptr)
        json_string(out, name);
    else
        out.add("null");
    out.add(", \"bytes\": ").number(queue.evidence.bytes).add(", \"changed\": ").number(queue.evidence.changed);
    // The age is computed from taken_at and the same changed value that is written just before it.
    out.add(", \"age_seconds\": ").number(taken_at - queue.evidence.changed).add(", \"last_sender\": ");
    // A pid of 0 is written as null, as the text table writes "-".
    json_int_or_null(out, queue.evidence.last_sender != 0, queue.evidence.last_sender);
    out.add(", \"last_receiver\": ");
    json_int_or_null(out, queue.evidence.last_receiver != 0, queue.evidence.last_receiver);
    out.add('}');
}

// Every counter of a Tally is written, the two boolean results included, in one object.
void json_tally(Writer &out, const Tally &tally) {
    out.add("{\"fixed_removed\": ").number(tally.fixed_removed).add(", \"table_removed\": ");
    json_bool(out, tally.table_removed);
    out.add(", \"requester_removed\": ");
    json_bool(out, tally.requester_removed);
    out.add(", \"queues_removed\": ").number(tally.queues_removed);
    out.add(", \"slots_freed\": ").number(tally.slots_freed);
    out.add(", \"queues_stranded\": ").number(tally.queues_stranded);
    out.add(", \"refused\": ").number(tally.refused).add(", \"unknown\": ").number(tally.unknown).add('}');
}

// Writes "[", each item by print(n) separated by commas, "]".
template <typename Print>
void json_array(Writer &out, std::size_t count, Print &&print) {
    // Example output: no items give "[]"; two items give "[\n    A,\n    B\n  ]", each on its own
    // line indented four spaces.
    out.add('[');
    for (std::size_t n = 0; n < count; ++n) {
        out.add(n == 0 ? "\n    " : ",\n    ");
        print(n);
    }
    out.add(count == 0 ? "]" : "\n  ]");
}

// ---- Prometheus

// A label value with \, " and newlines escaped.
void prometheus_label(std::FILE *out, const char *text) {
    // Escapes \, " and newline as the Prometheus text format asks; every other byte is written as
    // it is.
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

// Every family is declared a gauge, with its HELP line first.
void prometheus_family(std::FILE *out, const char *name, const char *help) {
    std::fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

// One sample of a family whose labels are the resource's name and kind.
void prometheus_resource(std::FILE *out, const char *name, const ResourceState &state, const char *more_label,
                         const char *more_value, long long value) {
    // The resource name goes through prometheus_label, while the kind word is written as it
    // stands.
    std::fprintf(out, "%s{resource=", name);
    prometheus_label(out, state.resource->name);
    std::fprintf(out, ",kind=\"%s\"", kind_word(state.resource->kind).data());
    // The third label is optional; a null name leaves the sample with two labels.
    if (more_label != nullptr) {
        std::fprintf(out, ",%s=", more_label);
        prometheus_label(out, more_value);
    }
    std::fprintf(out, "} %lld\n", value);
}

}  // namespace

// Families are written in a fixed order, each with HELP and TYPE lines even when it has no sample.
void print_prometheus(const Inventory &inventory, std::FILE *out) {
    prometheus_family(out, "zizirive_inspection_success",
                      "Whether zizirive-status could inspect the IPC namespace in full (1) or not (0).");
    // complete, not the result of take_inventory, decides the inspection sample.
    std::fprintf(out, "zizirive_inspection_success %d\n", inventory.complete ? 1 : 0);
    prometheus_family(out, "zizirive_exit_status", "The exit status of zizirive-status (see zizirive-status(1)).");
    std::fprintf(out, "zizirive_exit_status %d\n", exit_status(inventory));

    // What cannot be known has no sample: absent, never 0.
    prometheus_family(out, "zizirive_daemon_running",
                      "Whether the Client daemon looks alive (1: its process table is attached, or its creator "
                      "lives) or not (0); a run would remove a running daemon's semaphores.");
    // An unknown answer emits no sample at all, so a missing series means unknown rather than 0.
    if (inventory.daemon_running != Answer::unknown)
        std::fprintf(out, "zizirive_daemon_running %d\n", inventory.daemon_running == Answer::yes ? 1 : 0);
    prometheus_family(out, "zizirive_resource_present",
                      "Whether each of the Client daemon's six resources exists (1) or not (0).");
    // A resource whose presence is not known gets no sample.
    for (const ResourceState &state : inventory.resources)
        if (presence_known(inventory, state))
            prometheus_resource(out, "zizirive_resource_present", state, nullptr, nullptr, state.present ? 1 : 0);
    prometheus_family(out, "zizirive_run_would_remove",
                      "Whether a run in each mode would remove the resource (1) or not (0).");
    for (const ResourceState &state : inventory.resources) {
        // Each mode's sample is left out on its own when that mode's action is unknown.
        if (state.by_default != Action::unknown)
            prometheus_resource(out, "zizirive_run_would_remove", state, "mode", "default",
                                state.by_default == Action::remove ? 1 : 0);
        if (state.destructive != Action::unknown)
            prometheus_resource(out, "zizirive_run_would_remove", state, "mode", "destructive",
                                state.destructive == Action::remove ? 1 : 0);
    }

    // Counts are indexed by each enumerator's integer value and printed below in a fixed order, so
    // every state and action gets a sample, zeros included.
    std::size_t by_state[5] = {};
    std::size_t by_action[4] = {};
    for (std::size_t n = 0; n < inventory.client_count; ++n) {
        ++by_state[static_cast<int>(inventory.clients[n].state)];
        ++by_action[static_cast<int>(inventory.clients[n].action)];
    }
    prometheus_family(out, "zizirive_clients", "Occupied slots of the process table, by what the kernel says of the pid.");
    for (const PidState state :
         {PidState::live, PidState::gone, PidState::no_access, PidState::unknown, PidState::unjudged})
        std::fprintf(out, "zizirive_clients{state=\"%s\"} %zu\n", state_word(state).data(), by_state[static_cast<int>(state)]);
    prometheus_family(out, "zizirive_client_actions", "Occupied slots, by what a default run would do with them.");
    for (const ClientAction action :
         {ClientAction::remove_queue, ClientAction::free_slot, ClientAction::keep, ClientAction::unknown})
        std::fprintf(out, "zizirive_client_actions{action=\"%s\"} %zu\n", client_action_word(action).data(),
                     by_action[static_cast<int>(action)]);

    prometheus_family(out, "zizirive_stranded_queues", "Client queues that no run can reach: check each, then remove it.");
    // The total, not the listed count, so queues past the stored limit still count.
    std::fprintf(out, "zizirive_stranded_queues %zu\n", inventory.stranded_total);
    prometheus_family(out, "zizirive_stranded_queue_messages", "Messages waiting in the stranded queues.");
    std::fprintf(out, "zizirive_stranded_queue_messages %llu\n", inventory.stranded_messages);
    prometheus_family(out, "zizirive_stranded_queue_bytes", "Bytes waiting in the stranded queues.");
    std::fprintf(out, "zizirive_stranded_queue_bytes %llu\n", inventory.stranded_bytes);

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
    // The namespace line appears only when a target pid was given; 0 means none.
    if (ns.target != 0)
        std::fprintf(out, "In the namespaces of pid %ld: ipc:[%lu] mnt:[%lu] pid:[%lu]\n", ns.target, ns.ipc, ns.mnt,
                     ns.pid);
    print_caller(inventory, out);
    print_daemon(inventory, out);
    print_resources(inventory, out);
    print_clients(inventory, out);
    print_stranded(inventory, out);
    // The warnings section is printed only when there is at least one warning.
    if (inventory.warning_count != 0) {
        std::fputs("\nWARNINGS\n", out);
        // The buffer is reused for each warning; format_warning fills it again each time.
        char text[kTextBytes + 48];
        for (std::size_t n = 0; n < inventory.warning_count; ++n) {
            format_warning(inventory.warnings[n], text);
            std::fprintf(out, "  ! %s\n", text);
        }
    }
    std::fputc('\n', out);
    print_summary(inventory, out);
}

// Built entirely through one Writer, whose destructor at the function's end writes out the last
// part.
void print_json(const Inventory &inventory, std::FILE *out) {
    Writer json(out);
    json.add("{\n  \"anchor\": {\"path\": ");
    json_string(json, daemon_ipc::kAnchorPath);
    json.add(", \"error\": ");
    // An empty anchor_error means the anchor is usable, and becomes null.
    if (inventory.anchor_error[0] != '\0')
        json_string(json, inventory.anchor_error);
    else
        json.add("null");
    json.add("},\n  \"resources\": ");
    json_array(json, std::size(inventory.resources), [&](std::size_t n) { json_resource(json, inventory.resources[n]); });
    json.add(",\n  \"clients\": ");
    // One Line shared by every client object, so the array is built without a fresh buffer per
    // row.
    Line line;
    json_array(json, inventory.client_count, [&](std::size_t n) { json_client(json, line, inventory.clients[n]); });
    json.add(",\n  \"stranded_queues\": ");
    json_array(json, inventory.stranded_count,
               [&](std::size_t n) { json_stranded(json, inventory.stranded[n], inventory.taken_at); });
    json.add(",\n  \"warnings\": ");
    json_array(json, inventory.warning_count, [&](std::size_t n) {
        char text[kTextBytes + 48];
        format_warning(inventory.warnings[n], text);
        json_string(json, text);
    });
    json.add(",\n  \"would_clean\": ");
    json_bool(json, inventory.would_clean);
    json.add(",\n  \"daemon_running\": ");
    json_answer(json, inventory.daemon_running);
    const ipc_access::Caller &caller = inventory.caller;
    json.add(",\n  \"caller\": {\"uid\": ");
    json_int_or_null(json, ipc_access::euid_mapped(caller), caller.euid);
    json.add(", \"cap_ipc_owner\": ");
    json_answer(json, caller.ipc_owner);
    json.add(", \"cap_sys_admin\": ");
    json_answer(json, caller.sys_admin);
    json.add("},\n  \"sweep_reached\": ");
    json_answer(json, inventory.sweep_reached);
    // stranded_total, which may exceed the number of objects in stranded_queues.
    json.add(",\n  \"stranded_total\": ").number(inventory.stranded_total).add(",\n  \"default_run\": ");
    json_tally(json, inventory.by_default);
    json.add(",\n  \"destructive_run\": ");
    json_tally(json, inventory.destructive);
    json.add(",\n  \"complete\": ");
    json_bool(json, inventory.complete);
    json.add(",\n  \"exit_status\": ").number(exit_status(inventory));
    const Namespaces &ns = inventory.namespaces;
    json.add(",\n  \"namespaces\": {\"ipc\": ").number(ns.ipc).add(", \"mnt\": ").number(ns.mnt);
    json.add(", \"pid\": ").number(ns.pid).add(", \"target\": ");
    // target is null when no target pid was given (0).
    json_int_or_null(json, ns.target != 0, ns.target);
    // The document ends with a newline after the closing brace.
    json.add("}\n}\n");
}

}  // namespace status

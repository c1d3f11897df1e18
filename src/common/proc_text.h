// Reading the text files of /proc: the System V IPC lists, which run to
// thousands of rows at every run, and the small files of one or a few
// lines (ids, maps, status, mountinfo, cgroups). Files are read with
// read(2) through the caller's buffer, with no stdio stream and no
// allocation; each line is split into words.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace proc_text {

// A word of a line, [begin, end).
struct Word {
    const char *begin;
    const char *end;
};

inline bool blank(char c) { return c == ' ' || c == '\t'; }

// The first character at or after at that is not a blank.
inline const char *skip_blanks(const char *at, const char *end) {
    while (at != end && blank(*at)) ++at;
    return at;
}

// The blank or end after the word at `at`.
inline const char *skip_word(const char *at, const char *end) {
    while (at != end && !blank(*at)) ++at;
    return at;
}

// Moves at past `words` words and the blanks before the next word; false
// when the line ends first.
inline bool skip_words(const char *&at, const char *end, int words) {
    for (;; --words) {
        at = skip_blanks(at, end);
        if (at == end) return false;
        if (words == 0) return true;
        at = skip_word(at, end);
    }
}

// Splits [line, end) at blanks into at most Max words; returns how many.
template <std::size_t Max>
std::size_t split(const char *line, const char *end, Word (&words)[Max]) {
    std::size_t count = 0;
    for (; count < Max && skip_words(line, end, 0); ++count) {
        words[count].begin = line;
        words[count].end = line = skip_word(line, end);
    }
    return count;
}

// Reads the word at `at` as a whole number in Base (8 or 10), optionally
// negative, and moves `at` to the blank or end after it; false when the
// word is not such a number.
template <unsigned Base>
bool take_number(const char *&at, const char *end, long long &value) {
    const bool negative = at != end && *at == '-';
    if (negative) ++at;
    const char *digits = at;
    unsigned long long magnitude = 0;
    for (; at != end; ++at) {
        const unsigned value_of = static_cast<unsigned char>(*at) - unsigned{'0'};
        if (value_of >= Base || at - digits > 19) break;
        magnitude = magnitude * Base + value_of;
    }
    // 19 digits cannot wrap around; no count the kernel writes has more.
    if (at == digits || at - digits > 19 || (at != end && !blank(*at)) ||
        magnitude > static_cast<unsigned long long>(LLONG_MAX))
        return false;
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

// Reads up to count whole numbers in base 10 from [at, end); returns how
// many, the first word that is not one ending them.
inline std::size_t take_numbers(const char *at, const char *end, long long *values, std::size_t count) {
    std::size_t read = 0;
    while (read < count && skip_words(at, end, 0) && take_number<10>(at, end, values[read])) ++read;
    return read;
}

// What a line longer than the buffer does: ends the reading, the file
// unreadable (no list of the kernel's has one), or is skipped whole (a
// Groups line of a status file, a path in maps).
enum class LongLines { fail, skip };

// Opens path and hands out its lines. The kernel hands out as many rows of
// a list as fit in a page at each read; the lines are used where they lie
// in the caller's buffer, and none is copied. A link at path is not
// followed, and a FIFO does not block.
class LineReader {
  public:
    LineReader(const char *path, char *buffer, std::size_t size, LongLines long_lines = LongLines::fail);
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The errno of the open, or 0 when the file is open.
    int open_error() const { return open_error_; }

    // The next line, without its newline, as [begin, end); false at the
    // end of the file or when it cannot be read (why()). The kernel ends
    // every line with a newline: a last line without one was cut short,
    // and the file is unreadable.
    bool next(const char *&begin, const char *&end);
    bool next(std::string_view &line) {
        const char *begin = nullptr;
        const char *end = nullptr;
        if (!next(begin, end)) return false;
        line = std::string_view(begin, static_cast<std::size_t>(end - begin));
        return true;
    }

    // Why the file could not be read to its end, or nullptr.
    const char *why() const { return why_; }

  private:
    int fd_;
    int open_error_;
    char *buffer_;
    std::size_t size_;
    const char *at_;
    const char *end_;
    LongLines long_lines_;
    bool skipping_ = false;  // within a line longer than the buffer
    bool ended_ = false;
    const char *why_ = nullptr;
};

// Reads up to count whole numbers in base 10 from the first line of path;
// returns how many (0 when it cannot be read).
std::size_t read_numbers(const char *path, long long *values, std::size_t count);

}  // namespace proc_text

/*
 * Implements the line reader and the one-line number reader built on it. The reader keeps [at_,
 * end_) as the unread bytes in the caller's buffer and hands each line out where it lies. Only
 * when no newline is left does it slide the partial line to the buffer's start and read more
 * behind it.
 */
#include "proc_text.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace proc_text {

// A failed open keeps its errno and marks the reader ended, so next returns false at once with
// why() still nullptr.
LineReader::LineReader(const char *path, char *buffer, std::size_t size, LongLines long_lines)
    : fd_(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)), open_error_(fd_ == -1 ? errno : 0),
      buffer_(buffer), size_(size), at_(buffer), end_(buffer), long_lines_(long_lines) {
    if (fd_ == -1) ended_ = true;
}

LineReader::~LineReader() {
    if (fd_ != -1) close(fd_);
}

bool LineReader::next(const char *&begin, const char *&end) {
    for (;;) {
        if (const auto *newline = static_cast<const char *>(std::memchr(at_, '\n', end_ - at_))) {
            begin = at_;
            end = newline;
            at_ = newline + 1;
            if (!skipping_) return true;
            skipping_ = false;
            continue;
        }
        if (ended_) {
            if (at_ != end_) why_ = "its last line has no end";
            return false;
        }
        std::size_t held = static_cast<std::size_t>(end_ - at_);
        // A full buffer with no newline is one overlong line: in skip mode its bytes are dropped,
        // and skipping_ makes the next newline found end that line unseen.
        if (held == size_ && long_lines_ == LongLines::skip) {
            skipping_ = true;
            held = 0;
            at_ = end_;
        } else if (held == size_) {
            why_ = "a line is longer than any the kernel writes";
            return false;
        }
        std::memmove(buffer_, at_, held);
        at_ = buffer_;
        end_ = buffer_ + held;
        const ssize_t got = read(fd_, buffer_ + held, size_ - held);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why_ = std::strerror(errno);
            return false;
        }
        ended_ = got == 0;
        end_ += got;
    }
}

std::size_t read_numbers(const char *path, long long *values, std::size_t count) {
    char buffer[256] = {};
    LineReader lines(path, buffer, sizeof buffer);
    const char *at = nullptr;
    const char *end = nullptr;
    return lines.next(at, end) ? take_numbers(at, end, values, count) : 0;
}

}  // namespace proc_text

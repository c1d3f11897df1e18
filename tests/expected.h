// Texts that zizirive prints, to build the exact output a test expects.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace expected {

inline constexpr char kBanner[] =
    "\n\tZIZIRIVE - Client daemon shared memory cleanup program\n"
    "\tVersion: 02000000\n"
    "\tCopyright (c) 2026 the zizirive authors. MIT License.\n";
inline constexpr char kComplete[] = "\n  VURIRAZ cleanup complete.\n";
inline constexpr char kVerbose[] = "\nVerbose mode active\n";
inline constexpr char kDestructive[] = "\nDestructive mode active\n";
inline constexpr char kFixedStage[] = "Attempting to clean Semaphores...\n";
inline constexpr char kSweepStage[] = "Attempting to clean IPC queues...\n";

[[gnu::format(printf, 1, 2)]] inline std::string text(const char *format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// What follows marker in out, up to end (by default the completion line);
// a note that says what is missing otherwise, so that the comparison fails
// readably.
inline std::string between(const std::string &out, const std::string &marker,
                           const std::string &end = kComplete) {
    const std::size_t start = out.find(marker);
    if (start == std::string::npos) return "<no \"" + marker + "\" in the output>";
    const std::size_t from = start + marker.size();
    const std::size_t until = out.find(end, from);
    if (until == std::string::npos) return "<no \"" + end + "\" after the marker>";
    return out.substr(from, until - from);
}

}  // namespace expected

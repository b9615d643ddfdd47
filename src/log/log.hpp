// Diagnostics and machine lines.
//
// Every diagnostic is one whole line "[qvrn-agent] {text}\n" on standard error, written
// under one lock with an unbuffered write sequence so that lines of different threads
// never interleave. Standard output carries only machine-readable lines.
#pragma once

#include <string>
#include <string_view>

namespace qvrn {

inline constexpr std::string_view LOG_PREFIX = "[qvrn-agent] ";

// Writes "[qvrn-agent] {text}\n" to standard error. Never fails visibly.
void log_line(std::string_view text);

// Writes one unprefixed line to standard error (only the usage line needs this).
void log_raw_line(std::string_view text);

// Writes `line` (which must end in "\n") to standard output under the standard-output
// lock and flushes it. A failure is logged as "stdout write failed: {error}".
void write_stdout_line(std::string_view line);

}  // namespace qvrn

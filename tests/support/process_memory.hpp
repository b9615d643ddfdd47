// How much memory, and how many threads, another process holds, from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qvrn::test {

// The process's resident set (VmRSS) in KiB, or nullopt when it cannot be read.
std::optional<std::uint64_t> resident_kib(pid_t pid);
// Its peak resident set (VmHWM) in KiB, or nullopt when it cannot be read.
std::optional<std::uint64_t> peak_resident_kib(pid_t pid);
// Its thread count, or nullopt when it cannot be read.
std::optional<std::uint64_t> thread_count(pid_t pid);

}  // namespace qvrn::test

// How much memory another process holds, from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qvrn::test {

// The process's resident set (VmRSS) in KiB, or nullopt when it cannot be read.
std::optional<std::uint64_t> resident_kib(pid_t pid);

}  // namespace qvrn::test

// Raising the soft open-file limit once at start-up. No outcome stops the agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_limit.hpp"

namespace qvrn {

inline constexpr std::uint64_t OPEN_FILE_TARGET = 10240;

// Raises the soft limit towards min(hard, OPEN_FILE_TARGET), never lowering it and never
// touching the hard limit. Returns the one or more log texts that describe the outcome,
// in order; the caller logs them.
std::vector<std::string> raise_open_file_limit(const FileLimitOps& ops);

}  // namespace qvrn

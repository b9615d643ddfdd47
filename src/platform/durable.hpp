// Making written data durable.
//
// sync_barrier orders a file's written data before later writes (the barrier flush; on
// Linux fdatasync); sync_full pushes it to the medium (full flush; on Linux fsync). A
// volume that refuses the call (EINVAL, ENOTTY, ENOTSUP) gets fsync instead, with one log
// line per flavour per process. Interrupted calls are repeated. Other errors are returned.
#pragma once

#include <expected>

namespace qvrn {

// The error is an errno value.
std::expected<void, int> sync_barrier(int fd);
std::expected<void, int> sync_full(int fd);

}  // namespace qvrn

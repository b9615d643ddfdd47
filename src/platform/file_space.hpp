// Reserving space for a file and marking downloaded files.
#pragma once

#include <cstdint>
#include <string>

namespace qvrn {

// Reserves `size` bytes for the file from offset 0 (contiguously when the volume can).
// Returns 0 or the errno; ENOTSUP means the volume cannot reserve space at all.
int reserve_space(int fd, std::uint64_t size);

// The extended attribute that marks a file as downloaded from the internet.
inline constexpr const char* QUARANTINE_ATTRIBUTE = "user.com.apple.quarantine";

// Sets the quarantine attribute to `value`; returns 0 or the errno.
int set_quarantine(int fd, const std::string& value);

}  // namespace qvrn

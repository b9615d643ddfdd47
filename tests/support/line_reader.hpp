// Reading "\n"-terminated lines from a descriptor (a pipe or a socket) with a time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qvrn::test {

// The next line (without "\n") from `buffer` topped up with reads of `fd`; nullopt at end
// of input, on an error, or when `timeout` passes first. Bytes after the line stay in
// `buffer`.
std::optional<std::string> read_line(int fd, std::string& buffer,
                                     std::chrono::milliseconds timeout);

}  // namespace qvrn::test

// Who is at the other end of a connected Unix-domain socket (getpeereid on macOS,
// SO_PEERCRED on Linux). Both ends of the agent's socket use it: the agent to serve its own
// user only, a client to send nothing to a process of another user.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qvrn {

// The effective uid of the peer of the connected Unix stream socket `socket_fd`, as it was
// when the peer connected or listened.
std::expected<std::uint32_t, std::string> peer_uid(int socket_fd);

}  // namespace qvrn

// The agent's main routine: bind the socket, announce readiness, serve clients until a
// client asks to stop or the parent exits, then shut down in a fixed order.
#pragma once

#include <asio/awaitable.hpp>

#include "args.hpp"

namespace qvrn {

// Returns the process exit code: 0 after a normal stop, 1 when the socket cannot be
// resolved or bound, 3 when another agent already answers on it.
asio::awaitable<int> serve(AgentOptions options);

}  // namespace qvrn

// Accepting clients of the agent's own user, each served as its own connection
// (server/connection.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "endpoint/endpoint.hpp"
#include "server/agent_state.hpp"

namespace qvrn {

inline constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{250};
// Connections served at once. One more is closed as soon as it is accepted, so that however
// many connections clients open (or leak), they hold at most a tenth of the descriptors the
// agent asks for at start (OPEN_FILE_TARGET): transfers and journals keep theirs, and the
// clients already connected keep being answered.
inline constexpr std::size_t MAX_CLIENT_CONNECTIONS = 1024;

// Accepts until cancelled, holding the endpoint until it ends (also when the cancellation
// comes during the pause after a failed accept). Peers whose uid differs from the
// endpoint's are dropped without a byte sent, and so is every connection beyond
// MAX_CLIENT_CONNECTIONS (logged once for each run of such refusals); every other
// connection is counted in the state's connected_clients and runs as an independent task.
asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> endpoint,
                                  std::shared_ptr<AgentState> state);

}  // namespace qvrn

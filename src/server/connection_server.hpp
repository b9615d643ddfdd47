// Accepting clients of the agent's own user and serving each connection as a reader
// (lines → requests → dispatch → responses) and a writer (responses interleaved with
// every broadcast event).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "endpoint/endpoint.hpp"
#include "server/agent_state.hpp"

namespace qvrn {

inline constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{250};
inline constexpr std::size_t READ_BUFFER_BYTES = 8192;

// Accepts until cancelled, holding the endpoint until it ends (also when the cancellation
// comes during the pause after a failed accept). Peers whose uid differs from the
// endpoint's are dropped without a byte sent; every other connection runs as an
// independent task.
asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> endpoint,
                                  std::shared_ptr<AgentState> state);

// Serves one connection until the client stops sending (or sends shutdown) and every
// queued response has been written. A shutdown request fires the agent's shutdown signal
// as soon as its reply is queued.
asio::awaitable<void> run_connection(asio::local::stream_protocol::socket socket,
                                     std::shared_ptr<AgentState> state);

// Removes U+0000–U+001F and U+007F–U+009F, for echoing client-chosen text into a log line.
std::string strip_control_characters(std::string_view text);

}  // namespace qvrn

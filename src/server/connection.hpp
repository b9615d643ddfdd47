// Serving one client connection: a reader (lines → requests → the hello gate → dispatch or
// a batch of startUploads → responses) and a writer (responses interleaved with every
// broadcast event), sharing the connection's Outbox.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "server/agent_state.hpp"

namespace qvrn {

// Serves one connection until the client stops sending (or sends shutdown) and every
// queued response has been written, then takes it off connected_clients, where the caller
// counted it. A shutdown request fires the agent's shutdown signal as soon as its reply is
// queued. A line over MAX_LINE_BYTES is answered with lineTooLong (id null) and ends the
// connection.
asio::awaitable<void> run_connection(asio::local::stream_protocol::socket socket,
                                     std::shared_ptr<AgentState> state);

}  // namespace qvrn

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
// startUploads already received one after another are answered as one batch of at most this
// many, their journal headers written side by side. A batch may take the response queue
// this many lines past its bound.
inline constexpr std::size_t START_UPLOAD_BATCH_MAX = 64;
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

// Serves one connection until the client stops sending (or sends shutdown) and every
// queued response has been written, then takes it off connected_clients, where the caller
// counted it. A shutdown request fires the agent's shutdown signal as soon as its reply is
// queued.
asio::awaitable<void> run_connection(asio::local::stream_protocol::socket socket,
                                     std::shared_ptr<AgentState> state);

// Removes U+0000–U+001F and U+007F–U+009F, for echoing client-chosen text into a log line.
std::string strip_control_characters(std::string_view text);

}  // namespace qvrn

// startUploads answered together.
//
// A batch is a startUpload and the startUploads already received right behind it on the
// same connection, answered as UploadManager::start_uploads does: it suspends while their
// journal headers are written side by side. Requests are still handled as if each ran to
// its end before the next began: a batch holds the agent's dispatch gate while it is being
// answered, and every other request of any connection that reaches dispatch waits for the
// gate first (wait_behind_start_uploads), but for hello and status, whose answers read
// nothing a batch changes. Lines refused before dispatch (not a request, no hello yet) are
// answered without waiting.
//
// Lives on the io thread.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include "async/semaphore.hpp"
#include "server/agent_state.hpp"
#include "server/method_table.hpp"
#include "server/outbox.hpp"
#include "server/request_reader.hpp"

namespace qvrn {

// The most startUploads one batch answers. Their response lines go past the outbox's bound
// on responses, so a batch may take it this many lines past.
inline constexpr std::size_t START_UPLOAD_BATCH_MAX = 64;

// Returns once `request` may be dispatched: at once for hello and status, or when no batch
// holds the dispatch gate; otherwise holding the gate until the guard is released.
asio::awaitable<AsyncMutex::Guard> wait_behind_start_uploads(const Request& request,
                                                             AgentState& state);

// Takes the dispatch gate, then answers `first` and the startUploads `requests` has already
// received right behind it (up to START_UPLOAD_BATCH_MAX in all), and queues one response
// line for each, in their order. False when the writer has gone, and nothing is queued.
asio::awaitable<bool> answer_start_uploads(StartUploadRequest first, RequestReader& requests,
                                           Outbox& outbox, AgentState& state);

}  // namespace qvrn

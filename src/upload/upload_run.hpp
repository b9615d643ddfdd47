// One run of an upload: from its journal to a completed file in the cloud, or to the
// failure that stopped it. What then happens to the journal and the clients is the upload
// manager's.
#pragma once

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "upload/run_context.hpp"
#include "upload/upload_failure.hpp"
#include "upload/upload_shared.hpp"

namespace qvrn {

// The part PUTs and service calls in flight at once across every upload of the agent, each
// on a thread of its own: four uploads at concurrency 16 still send all their parts at
// once, and a thousand uploads wait their turn instead of starting thousands of threads.
inline constexpr std::size_t MAX_BLOCKING_CALLS_IN_FLIGHT = 64;

// The file value the complete call returned, or why the run ended without it (pauses and
// cancellations included: {"paused", "paused"}, {"cancelled", "cancelled"}).
using RunOutcome = std::expected<nlohmann::json, UploadFailure>;

// Sets "uploading"; seeds progress from the recorded parts; initiates when the header has
// no serverFileId (and writes the header, with the service's id and name, before any part
// is sent); fills the part-URL cache; runs a part worker per pending part in ascending
// order, at most `concurrency` at a time; waits for every worker; then decides: cancel,
// pausing, the first part failure, a changed or unreadable source; and finally sets
// "completing" and completes with the ETags in ascending part order. Each part, and each
// stretch of service calls, first waits for one of the agent's shared slots (ctx.slots),
// without spending an attempt; a part URL that expired meanwhile is renewed as usual. The
// stop flag ends
// the network waits, the spawning, the PUTs and the back-off sleeps, never a service call
// under way.
asio::awaitable<RunOutcome> run_upload(std::shared_ptr<UploadShared> shared,
                                       std::shared_ptr<RunContext> ctx);

}  // namespace qvrn

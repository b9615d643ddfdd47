/*
 * Answers a run of startUploads under the dispatch gate and makes other requests wait for that
 * gate. answer_start_uploads() takes the gate before it collects the batch and holds it across the
 * suspension until the responses are queued.
 */
#include "server/start_upload_batch.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/envelope.hpp"

namespace qvrn {
namespace {

bool reads_nothing_a_batch_changes(const Request& request) {
  return std::holds_alternative<HelloRequest>(request.method) ||
         std::holds_alternative<StatusRequest>(request.method);
}

}  // namespace

asio::awaitable<AsyncMutex::Guard> wait_behind_start_uploads(const Request& request,
                                                             AgentState& state) {
  if (!state.dispatch_gate.is_locked() || reads_nothing_a_batch_changes(request)) {
    // An empty guard owns nothing, so releasing it leaves a gate held by someone else untouched.
    co_return AsyncMutex::Guard{};
  }
  co_return co_await state.dispatch_gate.lock();
}

asio::awaitable<bool> answer_start_uploads(StartUploadRequest first, RequestReader& requests,
                                           Outbox& outbox, AgentState& state) {
  const AsyncMutex::Guard gate = co_await state.dispatch_gate.lock();
  std::vector<StartUploadRequest> batch;
  batch.push_back(std::move(first));
  while (batch.size() < START_UPLOAD_BATCH_MAX) {
    auto next = requests.next_received_start_upload();
    if (!next) break;
    batch.push_back(std::move(*next));
  }
  std::vector<StartUploadParams> params;
  params.reserve(batch.size());
  // Only the params move out; batch keeps the ids, and the shared index later pairs each answer
  // with its request.
  for (StartUploadRequest& request : batch) params.push_back(std::move(request.params));
  auto starting = state.uploads->start_uploads(std::move(params));
  auto answers = co_await std::move(starting);
  // The writer can end while the uploads are being started, so this is checked after the await,
  // not before it.
  if (outbox.writer_gone()) co_return false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::uint64_t id = batch[i].id;
    outbox.push_response(
        answers[i] ? ok_response_line(id, std::move(*answers[i]))
                   : error_response_line(id, answers[i].error().code, answers[i].error().message));
  }
  co_return true;
}

}  // namespace qvrn

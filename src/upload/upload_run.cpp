#include "upload/upload_run.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "async/blocking.hpp"
#include "async/semaphore.hpp"
#include "async/task_set.hpp"
#include "log/log.hpp"
#include "upload/part_worker.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/source_file.hpp"
#include "upload/urls/url_batches.hpp"

namespace qvrn {
namespace {

InitiateRequest initiate_request(const UploadHeader& header) {
  InitiateRequest request;
  request.project_id = header.project_id;
  request.file_name = header.file_name;
  request.size = header.size;
  request.parts = header.parts_total;
  request.mime_type = header.mime_type;
  request.task_id = header.task_id;
  request.upload_session_id = header.upload_session_id;
  request.keep_name = header.keep_name;
  return request;
}

// Makes the service know the upload and records its id in the header before any part is
// sent; returns the part URLs of the initiate answer.
asio::awaitable<std::expected<std::vector<PartUrl>, UploadFailure>> initiate(UploadShared& shared,
                                                                             RunContext& ctx) {
  const ServiceAccess access = ctx.service_access();
  auto preparing = prepare_service_call(access, shared.stop_token());
  auto credentials = co_await std::move(preparing);
  if (!credentials) co_return std::unexpected(credentials.error());
  // Arguments of a co_await are named first: GCC 12 can destroy a temporary of such an
  // expression twice.
  auto call = [client = ctx.client, credentials = *credentials,
               request = initiate_request(ctx.header), stop = shared.stop_token()] {
    return initiate_upload(*client, credentials, request, stop);
  };
  auto answer = co_await run_blocking(std::move(call));
  if (!answer) co_return std::unexpected(blocking_task_failure(answer.error()));
  if (!*answer) co_return std::unexpected(failure_from_api_error(answer->error()));
  Initiated initiated = std::move(**answer);
  ctx.header.server_file_id = initiated.id;
  ctx.header.file_name = initiated.name;
  auto write = [folder = *ctx.journal_folder, header = ctx.header, files = ctx.files] {
    return write_header(folder, header, *files);
  };
  auto written = co_await run_blocking(std::move(write));
  if (!written) co_return std::unexpected(blocking_task_failure(written.error()));
  if (!*written) {
    co_return std::unexpected(UploadFailure{
        "journalFailed", "cannot record the upload: " + written->error().message, true});
  }
  co_return std::move(initiated.parts);
}

// One of the slots every upload shares, taken in the order the uploads were started; nullopt
// when the run was told to stop first. An empty permit when there is no shared bound.
asio::awaitable<std::optional<AsyncSemaphore::Permit>> take_slot(UploadShared& shared,
                                                                 const RunContext& ctx) {
  if (!ctx.slots) co_return AsyncSemaphore::Permit();
  std::optional<AsyncSemaphore::Permit> slot;
  while (!slot && !shared.stopped()) {
    slot = co_await ctx.slots->acquire_or_notify(shared.stop_notification, ctx.start_rank);
  }
  co_return slot;
}

// Sends the pending parts; returns the first failure of a part worker, if any.
asio::awaitable<std::optional<UploadFailure>> send_parts(
    std::shared_ptr<UploadShared> shared, std::shared_ptr<RunContext> ctx,
    std::shared_ptr<SharedUrlCache> cache, const std::set<std::uint32_t>& pending,
    std::map<std::uint32_t, std::string>& etags) {
  auto executor = co_await asio::this_coro::executor;
  auto permits = AsyncSemaphore::create(
      executor, static_cast<std::size_t>(std::max<std::uint64_t>(ctx->header.concurrency, 1)));
  TaskSet<PartOutcome> workers(executor);
  std::optional<UploadFailure> first_failure;

  auto collect = [&](TaskSet<PartOutcome>::Result result) {
    std::optional<UploadFailure> failure;
    if (!result) {
      log_line("upload " + shared->upload_id + " part worker failed: " + result.error());
      failure = UploadFailure{"internal", "a part worker failed", true};
    } else if (*result) {
      etags[(*result)->part_number] = (*result)->etag;
      return;
    } else {
      failure = result->error();
    }
    if (!first_failure) first_failure = std::move(failure);
    shared->request_stop();
  };

  for (std::uint32_t n : pending) {
    std::optional<AsyncSemaphore::Permit> permit;
    while (!permit && !shared->stopped()) {
      permit = co_await permits->acquire_or_notify(shared->stop_notification);
    }
    if (!permit) break;
    auto slot = co_await take_slot(*shared, *ctx);
    if (!slot) break;
    for (auto& result : workers.take_finished()) collect(std::move(result));
    if (shared->stopped()) break;  // the permit and the slot go back as they leave
    workers.spawn([](AsyncSemaphore::Permit permit, AsyncSemaphore::Permit slot,
                     std::shared_ptr<UploadShared> shared, std::shared_ptr<const RunContext> ctx,
                     std::shared_ptr<SharedUrlCache> cache,
                     std::uint32_t n) -> asio::awaitable<PartOutcome> {
      auto outcome = co_await part_worker(std::move(shared), std::move(ctx), std::move(cache), n);
      slot.release();
      permit.release();
      co_return outcome;
    }(std::move(*permit), std::move(*slot), shared, ctx, cache, n));
  }
  // Workers are never abandoned: no PUT of this run goes on once it has decided.
  while (auto result = co_await workers.next()) collect(std::move(*result));
  co_return first_failure;
}

// Compares the file's present size and modification time with those in the header, so that parts
// read from a file that changed during the run are not joined. Returns nullopt when both match.
asio::awaitable<std::optional<UploadFailure>> check_source(const UploadHeader& header) {
  auto query = [path = header.path] { return source_facts(path); };
  auto facts = co_await run_blocking(std::move(query));
  if (!facts) co_return blocking_task_failure(facts.error());
  if (!*facts) {
    co_return UploadFailure{"sourceUnreadable",
                            "cannot re-check the file before completing: " + facts->error(), true};
  }
  if ((*facts)->size != header.size || (*facts)->modified_ms != header.modified_ms) {
    co_return source_changed_failure();
  }
  co_return std::nullopt;
}

asio::awaitable<RunOutcome> complete(UploadShared& shared, const RunContext& ctx,
                                     const std::map<std::uint32_t, std::string>& etags) {
  const ServiceAccess access = ctx.service_access();
  auto preparing = prepare_service_call(access, shared.stop_token());
  auto credentials = co_await std::move(preparing);
  if (!credentials) co_return std::unexpected(credentials.error());
  std::vector<CompletedPart> parts;
  parts.reserve(etags.size());
  for (const auto& [n, etag] : etags) parts.push_back(CompletedPart{n, etag});
  auto call = [client = ctx.client, credentials = *credentials, header = ctx.header,
               parts = std::move(parts), stop = shared.stop_token(),
               cancel = shared.cancel_token()] {
    return complete_upload(*client, credentials, header.server_file_id.value_or(""), parts,
                           header.task_id, header.folder_id, header.upload_session_id, stop,
                           cancel);
  };
  auto answer = co_await run_blocking(std::move(call));
  if (!answer) co_return std::unexpected(blocking_task_failure(answer.error()));
  if (!*answer) co_return std::unexpected(failure_from_api_error(answer->error()));
  co_return std::move(**answer);
}

// How the run ends when it was told to stop: cancelled, or paused.
std::optional<UploadFailure> stop_failure(const UploadShared& shared) {
  if (shared.cancelled()) return UploadFailure{"cancelled", "cancelled", true};
  if (shared.is_pausing()) return UploadFailure{"paused", "paused", true};
  return std::nullopt;
}

}  // namespace

asio::awaitable<RunOutcome> run_upload(std::shared_ptr<UploadShared> shared,
                                       std::shared_ptr<RunContext> ctx) {
  if (!ctx->journal_folder || !ctx->client) {
    co_return std::unexpected(
        UploadFailure{"internal", "uploads are unavailable in this agent (see its log)", true});
  }
  // A pause or cancel that arrived before the run began ends it here, before "uploading"
  // overwrites "pausing" and before the service is asked to start anything.
  if (auto stopped = stop_failure(*shared)) co_return std::unexpected(*stopped);
  shared->set_state_word("uploading");
  const auto seeded = journal_progress(ctx->header.size, ctx->header.part_bytes, ctx->recorded);
  shared->seed_progress(seeded.bytes_done, static_cast<std::uint32_t>(seeded.parts_done));

  // The service calls before the parts (initiate, the first part URLs) hold one slot.
  auto slot = co_await take_slot(*shared, *ctx);
  if (!slot) {
    if (auto stopped = stop_failure(*shared)) co_return std::unexpected(*stopped);
  }
  std::vector<PartUrl> first_urls;
  if (!ctx->header.server_file_id) {
    auto initiated = co_await initiate(*shared, *ctx);
    if (!initiated) co_return std::unexpected(initiated.error());
    first_urls = std::move(*initiated);
  }

  std::map<std::uint32_t, std::string> etags = ctx->recorded;
  std::set<std::uint32_t> pending;
  for (std::uint32_t n = 1; n <= ctx->header.parts_total; ++n) {
    if (!etags.contains(n)) pending.insert(pending.end(), n);
  }
  const ServiceAccess access = ctx->service_access();
  auto filling =
      initial_fill(access, *ctx->header.server_file_id, first_urls, pending, shared->stop_token());
  auto filled = co_await std::move(filling);
  if (!filled) co_return std::unexpected(filled.error());
  auto cache =
      std::make_shared<SharedUrlCache>(co_await asio::this_coro::executor, std::move(*filled));
  if (slot) slot->release();

  const auto part_failure = co_await send_parts(shared, ctx, cache, pending, etags);

  if (auto stopped = stop_failure(*shared)) co_return std::unexpected(*stopped);
  if (part_failure) co_return std::unexpected(*part_failure);
  if (auto changed = co_await check_source(ctx->header)) co_return std::unexpected(*changed);

  slot = co_await take_slot(*shared, *ctx);
  if (!slot) {
    if (auto stopped = stop_failure(*shared)) co_return std::unexpected(*stopped);
  }
  shared->set_state_word("completing");
  co_return co_await complete(*shared, *ctx, etags);
}

}  // namespace qvrn

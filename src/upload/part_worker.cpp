#include "upload/part_worker.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the frame's sized delete once
// this long coroutine is inlined, and warns falsely; both are Asio's own matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>

#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "log/log.hpp"
#include "upload/api/part_put.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/retry_policy.hpp"

namespace qvrn {
namespace {

// Takes the part out of the in-flight counters on every way out of the worker.
struct InFlightEntry {
  UploadShared& shared;
  std::uint32_t n;
  ~InFlightEntry() { shared.drop_part(n); }
};

}  // namespace

asio::awaitable<PartOutcome> part_worker(std::shared_ptr<UploadShared> shared,
                                         std::shared_ptr<const RunContext> ctx,
                                         std::shared_ptr<SharedUrlCache> cache, std::uint32_t n) {
  const UploadHeader& header = ctx->header;
  auto range = part_range(header.size, header.part_bytes, n);
  if (!range) {
    co_return std::unexpected(
        UploadFailure{"internal", "part " + std::to_string(n) + " is outside the file", true});
  }
  auto progress = shared->start_part(n);
  InFlightEntry entry{*shared, n};
  const ServiceAccess access = ctx->service_access();
  const std::string server_file_id = header.server_file_id.value_or("");
  const std::string part_name = "upload " + shared->upload_id + " part " + std::to_string(n);

  std::uint32_t attempt = 0;
  std::uint32_t resigns = 0;
  std::optional<CachedUrl> url;
  std::optional<std::uint64_t> refused;
  std::optional<PartError> error;
  while (true) {
    if (shared->stopped()) co_return std::unexpected(cancelled_failure());
    if (!url) {
      auto asking = url_for_attempt(access, shared->upload_id, server_file_id, *cache, n, refused,
                                    shared->stop_token());
      auto got = co_await std::move(asking);
      if (!got) co_return std::unexpected(got.error());
      url = std::move(*got);
      refused.reset();
    }
    ++attempt;
    progress->store(0);
    // Arguments of a co_await are named first: GCC 12 can destroy a temporary of such an
    // expression twice.
    auto send = [ctx, url = url->url, source = header.path, range = *range, progress, shared] {
      return put_part(*ctx->client, url, source,
                      SourceFacts{ctx->header.size, ctx->header.modified_ms}, range, *progress,
                      shared->stop_token(), ctx->limits->upload, ctx->is_dataless);
    };
    auto put = co_await run_blocking(std::move(send));
    if (!put) co_return std::unexpected(blocking_task_failure(put.error()));
    if (*put) {
      // Recording: the part counts only once its journal line is durable. The line comes
      // first: the part-URL cache may be held across a long request, and an agent that
      // stopped while this part waited for it would send the part again.
      const std::string etag = **put;
      auto append = [folder = *ctx->journal_folder, id = shared->upload_id, n, etag,
                     files = ctx->files] { return append_part_line(folder, id, n, etag, *files); };
      auto appended = co_await run_blocking(std::move(append));
      if (!appended) co_return std::unexpected(blocking_task_failure(appended.error()));
      if (!*appended) {
        co_return std::unexpected(UploadFailure{
            "journalFailed",
            "part " + std::to_string(n) + " sent but not recorded: " + appended->error().message,
            true});
      }
      shared->commit_part(n, range->length);
      co_await finish_part_url(*cache, n);
      co_return SentPart{n, etag};
    }
    error = put->error();

    PartErrorAction action = classify_part_error(*error);
    if (error->kind == PartError::Kind::Network && !shared->stopped()) {
      auto report = [network = ctx->network, target = url->url] {
        return network->report_network_failure(target);
      };
      auto parked = co_await run_blocking(std::move(report));
      if (!parked) co_return std::unexpected(blocking_task_failure(parked.error()));
      if (*parked) {
        // The network is down, not this part: the attempt does not count.
        --attempt;
        // Arguments of a co_await are named first: GCC 12 can destroy a temporary of such
        // an expression twice.
        auto online = ctx->network->wait_until_online(shared->stop_token());
        co_await std::move(online);
        continue;
      }
    }

    if (action == PartErrorAction::Retry) {
      if (ctx->retries.is_final(attempt))
        action = PartErrorAction::Fail;
      else {
        const auto delay = retry_delay(n, attempt, ctx->retries);
        log_line(part_name + " attempt " + std::to_string(attempt) + " failed (" +
                 part_error_debug(*error) + "); retrying in " + delay_text(delay));
        if (!shared->stopped()) co_await sleep_or_notify(delay, shared->stop_notification);
        continue;
      }
    }
    if (action == PartErrorAction::Resign) {
      if (resigns >= MAX_RESIGNS_PER_PART)
        action = PartErrorAction::Fail;
      else {
        ++resigns;
        log_line(part_name + ": URL refused (403), re-signing");
        refused = url->generation;
        url.reset();
        continue;
      }
    }
    co_return std::unexpected(failure_from_part_error(n, *error));
  }
}

}  // namespace qvrn

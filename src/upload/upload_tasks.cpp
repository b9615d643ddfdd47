// The upload manager's tasks: an upload's task with its run and progress ticker, a
// cancellation's task, and how each ends (completed, failed, paused or cancelled).
#include "upload/upload_manager.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the frame's sized delete once
// these coroutines are inlined, and warns falsely; both are Asio's own matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "async/blocking.hpp"
#include "async/task_set.hpp"
#include "log/log.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/progress_ticker.hpp"
#include "upload/upload_control.hpp"
#include "upload/upload_failure.hpp"
#include "upload/upload_run.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

std::string api_error_debug(const ApiError& error) {
  std::string kind;
  switch (error.kind) {
    case ApiError::Kind::Unauthorized:
      kind = "Unauthorized";
      break;
    case ApiError::Kind::Rejected:
      kind = "Rejected";
      break;
    case ApiError::Kind::Server:
      kind = "Server";
      break;
    case ApiError::Kind::Network:
      kind = "Network";
      break;
    case ApiError::Kind::BadResponse:
      kind = "BadResponse";
      break;
  }
  return "ApiError { kind: " + kind + ", status: " + std::to_string(error.status) +
         ", message: " + json(error.message).dump() + " }";
}

json failure_json(const UploadFailure& f) {
  return {{"code", f.code}, {"message", f.message}, {"resumable", f.resumable}};
}

}  // namespace

void UploadManager::start_upload_task(const UploadJournal& journal) {
  const UploadHeader& h = journal.header;
  auto shared = std::make_shared<UploadShared>(executor_, config_.events, h.upload_id, h.user_id,
                                               h.size, h.parts_total, "uploading");
  // Counted from now on, not only once the run starts: listUploads and a resume while
  // pausing report these counts in between.
  const JournalProgress seeded = journal_progress(h.size, h.part_bytes, journal.parts);
  shared->seed_progress(seeded.bytes_done, static_cast<std::uint32_t>(seeded.parts_done));
  {
    std::lock_guard lock(registry_mutex_);
    registry_[h.upload_id] = shared;
  }
  auto ctx = std::make_shared<RunContext>();
  ctx->header = h;
  ctx->recorded = journal.parts;
  ctx->journal_folder = journals_;
  ctx->client = client();
  ctx->limits = config_.limits;
  ctx->network = config_.network;
  ctx->session = config_.session;
  ctx->is_dataless = config_.is_dataless;
  ctx->files = journal_files_;
  ctx->slots = slots_;
  ctx->start_rank = next_start_rank_++;
  spawn_later(executor_, [self = shared_from_this(), shared, ctx]() {
    return self->upload_task(shared, ctx);
  });
}

void UploadManager::start_cancel_task(const UploadJournal& journal) {
  const UploadHeader& h = journal.header;
  auto shared = std::make_shared<UploadShared>(executor_, config_.events, h.upload_id, h.user_id,
                                               h.size, h.parts_total, "cancelling");
  {
    std::lock_guard lock(registry_mutex_);
    registry_[h.upload_id] = shared;
  }
  spawn_later(executor_,
              [self = shared_from_this(), shared, header = h]() -> asio::awaitable<void> {
                auto forgetting = self->abort_and_forget(header);
                co_await std::move(forgetting);
                self->forget(shared);
                self->emit_state(header.upload_id, {{"state", "cancelled"}});
              });
}

asio::awaitable<void> UploadManager::upload_task(std::shared_ptr<UploadShared> shared,
                                                 std::shared_ptr<RunContext> ctx) {
  const std::string id = shared->upload_id;
  TaskSet<int> ticker(executor_);
  ticker.spawn([](std::shared_ptr<UploadShared> s) -> asio::awaitable<int> {
    co_await progress_ticker(s);
    co_return 0;
  }(shared));

  std::optional<RunOutcome> outcome;
  try {
    auto run = run_upload(shared, ctx);
    outcome.emplace(co_await std::move(run));
  } catch (const std::exception& e) {
    outcome.emplace(std::unexpected(blocking_task_failure(e.what())));
  }

  shared->finished = true;
  shared->request_stop();
  auto ticker_end = ticker.next();
  if (auto ended = co_await std::move(ticker_end); ended && !*ended) {
    log_line("upload " + id + " progress ticker failed: " + ended->error());
  }
  emit_progress(*shared);

  if (shared->cancelled()) {
    auto ending = cancelled_ending(shared, ctx->header);
    co_await std::move(ending);
  } else if (!*outcome && shared->is_pausing()) {
    auto ending = pause_ending(shared, ctx);
    co_await std::move(ending);
  } else if (*outcome) {
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto removing = remove_journal(id);
    auto removed = co_await std::move(removing);
    if (!removed) {
      log_line("upload " + id +
               ": finished but its journal could not be removed: " + removed.error());
    }
    forget(shared);
    log_line("upload " + id + " completed");
    emit_state(id, {{"file", **outcome}, {"state", "completed"}});
  } else {
    const UploadFailure& f = outcome->error();
    forget(shared);
    log_line("upload " + id + " failed (" + f.code + "): " + f.message);
    emit_state(id, {{"error", failure_json(f)}, {"state", "failed"}});
  }
}

asio::awaitable<void> UploadManager::cancelled_ending(std::shared_ptr<UploadShared> shared,
                                                      UploadHeader header) {
  auto forgetting = abort_and_forget(header);
  co_await std::move(forgetting);
  forget(shared);
  log_line("upload " + header.upload_id + " cancelled");
  emit_state(header.upload_id, {{"state", "cancelled"}});
}

asio::awaitable<void> UploadManager::pause_ending(std::shared_ptr<UploadShared> shared,
                                                  std::shared_ptr<RunContext> ctx) {
  const std::string id = shared->upload_id;
  UploadHeader paused = ctx->header;
  paused.paused = true;
  // The call is a named value: GCC 12 destroys temporaries of a co_await expression twice.
  auto write = [folder = *journals_, paused, files = journal_files_] {
    return write_header(folder, paused, *files);
  };
  auto written = co_await run_blocking(std::move(write));
  if (!written) {
    log_line("upload worker failed: " + written.error());
    log_line("upload " + id + ": paused, but not recorded: an upload worker failed");
  } else if (!*written) {
    log_line("upload " + id + ": paused, but not recorded: " + written->error().message);
  }

  // A cancel that came while the header was being written still wins: the client was
  // told the upload is being cancelled.
  ControlSignal signal = ControlSignal::None;
  bool cancelled = false;
  {
    std::lock_guard lock(registry_mutex_);
    if (shared->cancelled()) {
      cancelled = true;
    } else {
      signal = apply(*shared, ControlAction::Stopped);
      auto it = registry_.find(id);
      if (it != registry_.end() && it->second == shared) registry_.erase(it);
    }
  }
  if (cancelled) {
    auto ending = cancelled_ending(shared, ctx->header);
    co_await std::move(ending);
    co_return;
  }
  if (signal == ControlSignal::Restart) {
    restart_after_pause(id);
    co_return;
  }
  log_line("upload " + id + " paused");
  emit_state(id, {{"state", "paused"}});
}

void UploadManager::restart_after_pause(const std::string& id) {
  auto journal = journal_for_request(id);
  if (!journal) {
    log_line("upload " + id + " cannot resume: " + journal.error().message);
    emit_state(id, {{"error", failure_json({"journalFailed", journal.error().message, true})},
                    {"state", "failed"}});
    return;
  }
  // The same gate as resumeUpload: the source may have changed during the pause, or
  // another account may have signed in.
  if (auto checked = resume_checks(journal->header); !checked) {
    const std::string code(error_code_text(checked.error().code));
    log_line("upload " + id + " cannot resume: " + checked.error().message);
    // The pause ending has marked the journal paused; a refused restart is a failure, and
    // a failed upload is interrupted: resumeAll must not pick it up again.
    if (journal->header.paused) {
      journal->header.paused = false;
      if (auto written = write_header(*journals_, journal->header, *journal_files_); !written) {
        log_line("upload " + id +
                 ": failed, but the journal still says paused: " + written.error().message);
      }
    }
    emit_state(id, {{"error", failure_json({code, checked.error().message,
                                            checked.error().code != ErrorCode::SourceChanged})},
                    {"state", "failed"}});
    return;
  }
  if (journal->header.paused) {
    journal->header.paused = false;
    if (auto written = write_header(*journals_, journal->header, *journal_files_); !written) {
      log_line("upload " + id +
               ": resumed, but the journal still says paused: " + written.error().message);
    }
  }
  log_line("upload " + id + " resumed while pausing: " + std::to_string(journal->parts.size()) +
           " parts on R2");
  start_upload_task(*journal);
}

asio::awaitable<void> UploadManager::abort_and_forget(UploadHeader header) {
  const std::string& id = header.upload_id;
  if (header.server_file_id && client()) {
    auto credentials = owner_check(config_.session, header.user_id, header.api_origin);
    if (!credentials) {
      log_line("upload " + id + ": not aborted server-side: " + credentials.error().message);
    } else {
      auto abort = [client = client_, creds = *credentials, server_id = *header.server_file_id] {
        return abort_upload(*client, creds, server_id);
      };
      auto aborted = co_await run_blocking(std::move(abort));
      if (!aborted) {
        log_line("upload worker failed: " + aborted.error());
        log_line("upload " + id + ": server abort failed: an upload worker failed");
      } else if (!*aborted) {
        log_line("upload " + id + ": server abort failed: " + api_error_debug(aborted->error()));
      }
    }
  }
  auto removing = remove_journal(id);
  if (auto removed = co_await std::move(removing); !removed) {
    log_line("upload " + id + ": journal not removed: " + removed.error());
  }
}

asio::awaitable<std::expected<void, std::string>> UploadManager::remove_journal(std::string id) {
  // Off the io thread: the removal ends with a folder flush, and many uploads ending
  // together flush side by side instead of one after another in front of every client.
  auto remove = [folder = *journals_, id, files = journal_files_] {
    return remove_upload_journal(folder, id, *files);
  };
  auto removed = co_await run_blocking(std::move(remove));
  if (!removed) co_return std::unexpected("an upload worker failed: " + removed.error());
  if (!*removed) co_return std::unexpected(removed->error().message);
  co_return std::expected<void, std::string>{};
}

}  // namespace qvrn

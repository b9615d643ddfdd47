// startUpload on the upload manager: each request's checks, plan, file name and new id,
// then the batch's journal headers written side by side, then the uploads started.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/blocking.hpp"
#include "async/task_set.hpp"
#include "log/log.hpp"
#include "text/nfc.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/retry_policy.hpp"
#include "upload/source_file.hpp"
#include "upload/upload_manager.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

// The last component of `path`, skipping a trailing "/" and "." components; none for "/"
// or a last component "..".
std::optional<std::string> last_component(const std::string& path) {
  std::size_t end = path.size();
  while (true) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string component = path.substr(start, end - start);
    if (component == ".") {
      end = start;
      continue;
    }
    if (component == "..") return std::nullopt;
    return component;
  }
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::expected<UploadHeader, HandlerError> UploadManager::prepare_start(const StartUploadParams& p) {
  if (!is_available()) return std::unexpected(unavailable());
  auto credentials = config_.session();
  if (!credentials) return std::unexpected(HandlerError{ErrorCode::NoSession, credentials.error()});
  auto st = stat_source(p.path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(HandlerError{ErrorCode::SourceUnreadable, "not a regular file"});
  }
  if (config_.is_dataless(*st)) {
    log_line("startUpload refused: the file is evicted (only in the cloud)");
    return std::unexpected(HandlerError{ErrorCode::SourceUnreadable, std::string(EVICTED_MESSAGE)});
  }
  const auto size = static_cast<std::uint64_t>(st->st_size);
  auto plan = plan_upload(size, p.part_bytes, p.concurrency);
  if (!plan) return std::unexpected(HandlerError{ErrorCode::InvalidParams, plan.error()});

  std::string file_name;
  if (p.file_name) {
    file_name = *p.file_name;
  } else {
    auto last = last_component(p.path);
    if (!last) {
      return std::unexpected(
          HandlerError{ErrorCode::InvalidParams, "params.path has no file name"});
    }
    file_name = lossy_utf8(*last);
  }
  file_name = to_nfc(file_name);

  // A new upload never takes over the journal or the part file of an older agent's upload.
  auto id = upload_ids_.next(now_ms(), [&](const std::string& candidate) {
    return entry(candidate) != nullptr || upload_id_in_use(*journals_, candidate, *journal_files_);
  });
  if (!id) {
    return std::unexpected(HandlerError{ErrorCode::UploadUnavailable,
                                        "cannot write the upload journal: " + id.error()});
  }

  UploadHeader h;
  h.upload_id = std::move(*id);
  h.path = p.path;
  h.file_name = file_name;
  h.mime_type = p.mime_type;
  h.size = size;
  h.modified_ms = modified_ms(*st);
  h.part_bytes = plan->part_bytes;
  h.parts_total = plan->parts_total;
  h.concurrency = plan->concurrency;
  h.project_id = p.project_id;
  h.task_id = p.task_id;
  h.folder_id = p.folder_id;
  h.api_origin = credentials->api.api_origin;
  h.created_at_ms = now_ms();
  h.paused = false;
  h.upload_session_id = p.upload_session_id;
  h.keep_name = p.keep_name;
  h.user_id = credentials->user_id;
  return h;
}

std::expected<void, HandlerError> UploadManager::write_start_header(const UploadHeader& header) {
  if (auto written = write_new_header(*journals_, header, *journal_files_); !written) {
    return std::unexpected(
        HandlerError{ErrorCode::UploadUnavailable,
                     "cannot write the upload journal: " + written.error().message});
  }
  return {};
}

UploadManager::Answer UploadManager::begin_started(const UploadHeader& h) {
  log_line("upload " + h.upload_id + " started: " + std::to_string(h.size) + " bytes in " +
           std::to_string(h.parts_total) + " parts");
  start_upload_task(UploadJournal{h, {}});
  return json{
      {"concurrency", h.concurrency}, {"fileName", h.file_name}, {"partBytes", h.part_bytes},
      {"partsTotal", h.parts_total},  {"size", h.size},          {"uploadId", h.upload_id}};
}

asio::awaitable<std::vector<UploadManager::Answer>> UploadManager::start_uploads(
    std::vector<StartUploadParams> batch) {
  auto self = shared_from_this();
  std::vector<Answer> answers(batch.size());
  std::vector<std::optional<UploadHeader>> headers(batch.size());
  std::size_t prepared = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto header = prepare_start(batch[i]);
    if (!header) {
      answers[i] = std::unexpected(header.error());
      continue;
    }
    headers[i] = std::move(*header);
    ++prepared;
  }
  // A few blocking threads write the headers, each taking the next one unwritten, so that
  // their flushes overlap (the file system commits flushes that wait together in one go)
  // while the threads a batch adds to the part PUTs in flight stay few.
  struct Writes {
    std::vector<std::optional<UploadHeader>> headers;
    // Only a header known to be written starts its upload.
    std::vector<std::optional<std::expected<void, HandlerError>>> written;
    std::size_t next = 0;
  };
  auto writes = std::make_shared<Writes>(Writes{std::move(headers), {}, 0});
  writes->written.resize(batch.size());
  TaskSet<bool> writers(co_await asio::this_coro::executor);
  const std::size_t writer_count = std::min(START_HEADER_WRITERS, prepared);
  for (std::size_t w = 0; w < writer_count; ++w) {
    writers.spawn([](std::shared_ptr<UploadManager> self,
                     std::shared_ptr<Writes> writes) -> asio::awaitable<bool> {
      while (writes->next < writes->headers.size()) {
        const std::size_t i = writes->next++;
        if (!writes->headers[i]) continue;
        auto writing = run_blocking(
            [self, header = *writes->headers[i]] { return self->write_start_header(header); });
        auto outcome = co_await std::move(writing);
        if (outcome) {
          writes->written[i] = std::move(*outcome);
        } else {
          writes->written[i] = std::unexpected(HandlerError{
              ErrorCode::UploadUnavailable, "cannot write the upload journal: " + outcome.error()});
        }
      }
      co_return true;
    }(self, writes));
  }
  while (true) {
    auto ended = writers.next();
    if (!co_await std::move(ended)) break;
  }
  const auto& written = writes->written;
  headers = std::move(writes->headers);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!headers[i]) continue;
    if (!written[i]) {
      answers[i] = std::unexpected(
          HandlerError{ErrorCode::UploadUnavailable, "cannot write the upload journal: lost"});
    } else if (!*written[i]) {
      answers[i] = std::unexpected(written[i]->error());
    } else {
      answers[i] = begin_started(*headers[i]);
    }
  }
  co_return answers;
}

}  // namespace qvrn

// The control methods of the upload manager.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "async/blocking.hpp"
#include "async/task_set.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "text/nfc.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/retry_policy.hpp"
#include "upload/source_file.hpp"
#include "upload/upload_control.hpp"
#include "upload/upload_id.hpp"
#include "upload/upload_manager.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

HandlerError unavailable() {
  return {ErrorCode::UploadUnavailable, std::string(UPLOADS_UNAVAILABLE_MESSAGE)};
}

std::expected<struct stat, HandlerError> stat_source(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        HandlerError{ErrorCode::SourceUnreadable, "cannot read the file: " + last_os_error_text()});
  }
  return st;
}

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

json error_entry(const std::string& id, const HandlerError& e) {
  return {{"error", {{"code", error_code_text(e.code)}, {"message", e.message}}},
          {"ok", false},
          {"uploadId", id}};
}

json batch_entry(const std::string& id, const std::expected<json, HandlerError>& answer) {
  if (!answer) return error_entry(id, answer.error());
  return {{"ok", true}, {"uploadId", id}};
}

json counts(const std::string& id, std::uint64_t parts_done, std::uint64_t parts_total) {
  return {{"partsDone", parts_done}, {"partsTotal", parts_total}, {"uploadId", id}};
}

}  // namespace

bool UploadManager::belongs_to_session(const UploadHeader& header) {
  const std::optional<SessionOwner> owner = config_.session_owner();
  return owner && owner->user_id == header.user_id;
}

std::expected<void, HandlerError> UploadManager::resume_checks(const UploadHeader& header) {
  auto credentials = config_.session();
  if (!credentials) return std::unexpected(HandlerError{ErrorCode::NoSession, credentials.error()});
  if (credentials->api.api_origin != header.api_origin) {
    return std::unexpected(
        HandlerError{ErrorCode::SessionMismatch, "this upload belongs to " + header.api_origin});
  }
  if (credentials->user_id != header.user_id) {
    return std::unexpected(
        HandlerError{ErrorCode::SessionMismatch, "this upload belongs to another account"});
  }
  auto st = stat_source(header.path);
  if (!st) return std::unexpected(st.error());
  if (static_cast<std::uint64_t>(st->st_size) != header.size ||
      modified_ms(*st) != header.modified_ms) {
    return std::unexpected(
        HandlerError{ErrorCode::SourceChanged, std::string(SOURCE_CHANGED_MESSAGE)});
  }
  if (config_.is_dataless(*st)) {
    log_line("upload " + header.upload_id +
             ": resume refused, the file is evicted (only in the cloud)");
    return std::unexpected(HandlerError{ErrorCode::SourceUnreadable, std::string(EVICTED_MESSAGE)});
  }
  return {};
}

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

UploadManager::Answer UploadManager::pause_upload(const std::string& id) {
  if (!is_available()) return std::unexpected(unavailable());
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(id);
    if (it != registry_.end()) {
      LiveUpload& shared = *it->second;
      if (shared.is_being_cancelled()) {
        return std::unexpected(
            HandlerError{ErrorCode::UploadBusy, "this upload is being cancelled"});
      }
      if (apply(shared, ControlAction::Pause) == ControlSignal::StartPausing) {
        log_line("upload " + id + " pausing");
        shared.set_state_word("pausing");
        shared.request_stop();
      }
      const char* word = "running";
      switch (shared.control().kind) {
        case ControlState::Kind::Running:
          word = "running";
          break;
        case ControlState::Kind::Pausing:
          word = "pausing";
          break;
        case ControlState::Kind::Paused:
          word = "paused";
          break;
      }
      return json{{"state", word}, {"uploadId", id}};
    }
  }
  auto journal = journal_for_request(id);
  if (!journal) return std::unexpected(journal.error());
  if (!journal->header.paused) {
    journal->header.paused = true;
    if (auto written = write_header(*journals_, journal->header, *journal_files_); !written) {
      return std::unexpected(
          HandlerError{ErrorCode::UploadUnavailable,
                       "cannot update the upload journal: " + written.error().message});
    }
    emit_state(id, {{"state", "paused"}});
  }
  return json{{"state", "paused"}, {"uploadId", id}};
}

UploadManager::Answer UploadManager::resume_upload(const std::string& id) {
  if (!is_available()) return std::unexpected(unavailable());
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(id);
    if (it != registry_.end()) {
      LiveUpload& shared = *it->second;
      if (shared.is_pausing() && !shared.is_being_cancelled()) {
        apply(shared, ControlAction::Resume);
        const ProgressSnapshot s = shared.progress_snapshot();
        return counts(id, s.parts_done, s.parts_total);
      }
      return std::unexpected(HandlerError{ErrorCode::UploadBusy, "this upload is already running"});
    }
  }
  auto journal = journal_for_request(id);
  if (!journal) return std::unexpected(journal.error());
  if (auto checked = resume_checks(journal->header); !checked) {
    return std::unexpected(checked.error());
  }
  if (journal->header.paused) {
    journal->header.paused = false;
    if (auto written = write_header(*journals_, journal->header, *journal_files_); !written) {
      return std::unexpected(
          HandlerError{ErrorCode::UploadUnavailable,
                       "cannot update the upload journal: " + written.error().message});
    }
  }
  const std::size_t parts_done = journal->parts.size();
  log_line("upload " + id + " resuming: " + std::to_string(parts_done) + "/" +
           std::to_string(journal->header.parts_total) + " parts on R2");
  start_upload_task(*journal);
  return counts(id, parts_done, journal->header.parts_total);
}

UploadManager::Answer UploadManager::cancel_upload(const std::string& id) {
  if (!is_available()) return std::unexpected(unavailable());
  const json answer{{"cancelling", true}, {"uploadId", id}};
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(id);
    if (it != registry_.end()) {
      it->second->request_stop(true);
      return answer;
    }
  }
  auto journal = journal_for_request(id);
  if (!journal) return std::unexpected(journal.error());
  start_cancel_task(*journal);
  return answer;
}

json UploadManager::list_uploads() {
  json uploads = json::array();
  if (!journals_) return json{{"uploads", uploads}};
  struct Live {
    std::string word;
    ProgressSnapshot progress;
  };
  std::map<std::string, Live> live;
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& [id, shared] : registry_) {
      live[id] = Live{shared->state_word(), shared->progress_snapshot()};
    }
  }
  for (const std::string& id : list_upload_journals(*journals_, *journal_files_)) {
    auto read = read_journal(id);
    if (!read) {
      log_line("upload journal " + id + " unreadable: " + read.error());
      continue;
    }
    if (!*read) continue;
    const UploadJournal& j = **read;
    const UploadHeader& h = j.header;
    if (!belongs_to_session(h)) continue;
    json e{{"apiOrigin", h.api_origin},
           {"fileId", h.server_file_id ? json(*h.server_file_id) : json(nullptr)},
           {"fileName", h.file_name},
           {"folderId", h.folder_id ? json(*h.folder_id) : json(nullptr)},
           {"partsTotal", h.parts_total},
           {"path", h.path},
           {"projectId", h.project_id},
           {"size", h.size},
           {"taskId", h.task_id ? json(*h.task_id) : json(nullptr)},
           {"uploadId", h.upload_id}};
    if (auto found = live.find(id); found != live.end()) {
      e["state"] = found->second.word;
      e["bytesDone"] = found->second.progress.bytes_done;
      e["partsDone"] = found->second.progress.parts_done;
    } else {
      const JournalProgress progress = journal_progress(h.size, h.part_bytes, j.parts);
      e["state"] = h.paused ? "paused" : "interrupted";
      e["bytesDone"] = progress.bytes_done;
      e["partsDone"] = progress.parts_done;
    }
    uploads.push_back(std::move(e));
  }
  return json{{"uploads", uploads}};
}

json UploadManager::pause_all() {
  json entries = json::array();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& [id, shared] : registry_) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    auto shared = entry(id);
    if (!shared || shared->is_being_cancelled()) continue;
    entries.push_back(batch_entry(id, pause_upload(id)));
  }
  return entries;
}

json UploadManager::resume_all() {
  json entries = json::array();
  std::vector<std::string> registered;
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& [id, shared] : registry_) {
      registered.push_back(id);
      if (shared->is_pausing() && !shared->is_being_cancelled()) {
        apply(*shared, ControlAction::Resume);
        entries.push_back(json{{"ok", true}, {"uploadId", id}});
      } else {
        entries.push_back(
            error_entry(id, HandlerError{ErrorCode::UploadBusy, "this upload is already running"}));
      }
    }
  }
  if (!journals_) return entries;
  for (const std::string& id : list_upload_journals(*journals_, *journal_files_)) {
    if (std::find(registered.begin(), registered.end(), id) != registered.end()) continue;
    auto read = read_journal(id);
    if (!read) {
      log_line("upload journal " + id + " unreadable: " + read.error());
      continue;
    }
    if (!*read) continue;
    const UploadHeader& h = (*read)->header;
    if (!h.paused || !belongs_to_session(h)) continue;
    entries.push_back(batch_entry(id, resume_upload(id)));
  }
  return entries;
}

}  // namespace qvrn

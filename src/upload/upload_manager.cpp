// The upload manager's own state: its making, its HTTP client, the registry of live
// uploads, the journals it reads for requests, and the checks its methods share.
#include "upload/upload_manager.hpp"

#include <sys/stat.h>

#include "log/log.hpp"
#include "platform/grouped_folder_flushes.hpp"
#include "platform/os_error.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/retry_policy.hpp"
#include "upload/source_file.hpp"
#include "upload/upload_run.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

}  // namespace

std::filesystem::path upload_journal_folder(const std::filesystem::path& data_folder) {
  return data_folder / "uploads";
}

// The size and part size are bounded before parts_total uses them. For example, 10485761 bytes in
// parts of 5242880 need 3 parts, so a header claiming 2 is refused.
std::expected<void, std::string> check_header_bounds(const UploadHeader& h) {
  if (h.size == 0 || h.size > MAX_UPLOAD_BYTES) {
    return std::unexpected("size " + std::to_string(h.size) + " is out of bounds");
  }
  if (h.part_bytes < MIN_PART_BYTES || h.part_bytes > MAX_PART_BYTES) {
    return std::unexpected("partBytes " + std::to_string(h.part_bytes) + " is out of bounds");
  }
  if (h.parts_total > MAX_PARTS || h.parts_total != parts_total(h.size, h.part_bytes)) {
    return std::unexpected("partsTotal " + std::to_string(h.parts_total) +
                           " does not fit size and partBytes");
  }
  if (h.concurrency < 1 || h.concurrency > MAX_UPLOAD_CONCURRENCY) {
    return std::unexpected("concurrency " + std::to_string(h.concurrency) + " is out of bounds");
  }
  return {};
}

// The null client defers its making to the first call of client(). A missing data folder is logged
// but still gives a manager, whose commands then answer that uploads are unavailable.
std::shared_ptr<UploadManager> UploadManager::create(const asio::any_io_executor& executor,
                                                     UploadManagerConfig config) {
  if (!config.data_folder) log_line("no data directory: uploads are unavailable");
  return std::make_shared<UploadManager>(executor, std::move(config), nullptr);
}

// config_ is declared before journal_files_ and so is initialised first; the flush layer reads
// config_.files from the member, since the parameter has been moved from. That pointer must not be
// null.
UploadManager::UploadManager(const asio::any_io_executor& executor, UploadManagerConfig config,
                             std::shared_ptr<const HttpClient> client)
    : executor_(executor),
      config_(std::move(config)),
      journal_files_(std::make_shared<GroupedFolderFlushes>(*config_.files)),
      client_(std::move(client)),
      slots_(AsyncSemaphore::create(executor, MAX_BLOCKING_CALLS_IN_FLIGHT)) {
  if (config_.data_folder) journals_ = upload_journal_folder(*config_.data_folder);
}

// A client passed to the constructor is returned as it is. Otherwise the first call makes one, and
// a failure leaves null for the manager's lifetime.
const std::shared_ptr<const HttpClient>& UploadManager::client() {
  if (!client_ && !client_tried_) {
    // Set before the attempt, so a failure is neither retried nor logged again.
    client_tried_ = true;
    auto made = make_http_client(HttpClientConfig::for_uploads());
    if (made) {
      // The recorder is attached before the client is stored, so no request goes out through it
      // unobserved.
      if (config_.network) (*made)->observe_answers(config_.network->answer_recorder());
      client_ = std::move(*made);
    } else {
      log_line("HTTP client unavailable, uploads disabled: " + made.error());
    }
  }
  return client_;
}

// The folder is tested first: without one, the client isn't made just to answer no.
bool UploadManager::is_available() {
  return journals_ && client();
}

// The returned shared_ptr keeps the upload alive after the lock is released, even if forget
// removes it meanwhile. The caller must not hold registry_mutex_.
std::shared_ptr<UploadShared> UploadManager::entry(const std::string& id) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(id);
  return it == registry_.end() ? nullptr : it->second;
}

// Removes the upload's entry unless a newer task of the same id has replaced it.
void UploadManager::forget(const std::shared_ptr<UploadShared>& shared) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(shared->upload_id);
  if (it != registry_.end() && it->second == shared) registry_.erase(it);
}

// The id is set here, replacing one already in the data, so callers pass only the fields of the
// state.
void UploadManager::emit_state(const std::string& id, json data) {
  data["uploadId"] = id;
  config_.events.emit("uploadState", std::move(data));
}

// Keeps three outcomes apart: an error for a journal that can't be used, nullopt for none, and the
// journal itself. It dereferences journals_, so callers must first know that a journal folder is
// set.
std::expected<std::optional<UploadJournal>, std::string> UploadManager::read_journal(
    const std::string& id) {
  auto loaded = load_upload_journal(*journals_, id, *journal_files_);
  if (!loaded) return std::unexpected(loaded.error().message);
  if (!*loaded) return std::nullopt;
  // A journal that parses but has impossible numbers counts as unreadable, so callers can rely on
  // the bounds when computing progress or starting a task.
  if (auto bounds = check_header_bounds((*loaded)->header); !bounds) {
    return std::unexpected(bounds.error());
  }
  return std::move(*loaded);
}

// Turns read_journal's outcomes into protocol errors, so that the commands can tell a damaged
// journal from an unknown id.
std::expected<UploadJournal, HandlerError> UploadManager::journal_for_request(
    const std::string& id) {
  auto read = read_journal(id);
  if (!read) {
    return std::unexpected(HandlerError{ErrorCode::UploadUnavailable,
                                        "the upload journal is unreadable: " + read.error()});
  }
  if (!*read) return std::unexpected(HandlerError{ErrorCode::UploadNotFound, "no such upload"});
  return std::move(**read);
}

HandlerError UploadManager::unavailable() {
  return {ErrorCode::UploadUnavailable, std::string(UPLOADS_UNAVAILABLE_MESSAGE)};
}

std::expected<struct stat, HandlerError> UploadManager::stat_source(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        HandlerError{ErrorCode::SourceUnreadable, "cannot read the file: " + last_os_error_text()});
  }
  return st;
}

// Without a session owner nothing matches, so a signed-out agent lists no uploads and resume_all
// starts none from journals.
bool UploadManager::belongs_to_session(const UploadHeader& header) {
  const std::optional<SessionOwner> owner = config_.session_owner();
  return owner && owner->user_id == header.user_id;
}

// The session is compared before the file is looked at, so someone signed in to another account or
// origin is told that first. The first failed check decides the error.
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
  // Parts already sent came from the file as it was, so both size and modification time must
  // match. An edit that keeps the length is caught by the time.
  if (static_cast<std::uint64_t>(st->st_size) != header.size ||
      modified_ms(*st) != header.modified_ms) {
    return std::unexpected(
        HandlerError{ErrorCode::SourceChanged, std::string(SOURCE_CHANGED_MESSAGE)});
  }
  // Uses the stat result already at hand, so the file isn't opened to find out.
  if (config_.is_dataless(*st)) {
    log_line("upload " + header.upload_id +
             ": resume refused, the file is evicted (only in the cloud)");
    return std::unexpected(HandlerError{ErrorCode::SourceUnreadable, std::string(EVICTED_MESSAGE)});
  }
  return {};
}

}  // namespace qvrn

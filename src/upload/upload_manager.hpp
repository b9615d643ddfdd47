// The agent's upload subsystem as the rest of the agent sees it: whether uploads are
// available, the registry of uploads that have a task, the upload and cancel tasks and
// their endings, and the control methods that act on uploads.
//
// An upload exists as long as its journal does. Uploads never resume by themselves: after
// a restart, a failure or a pause they wait in their journals until a client resumes them.
//
// Every member runs on the io thread. Lock order: the registry's mutex before an upload's
// own mutexes, never after them.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/http_client.hpp"
#include "platform/file_flags.hpp"
#include "platform/file_system.hpp"
#include "protocol/error_code.hpp"
#include "protocol/event_sink.hpp"
#include "transfer/bandwidth_limiter.hpp"
#include "transfer/connectivity.hpp"
#include "upload/journal/upload_journal.hpp"
#include "upload/owner_check.hpp"
#include "upload/run_context.hpp"
#include "upload/upload_id.hpp"
#include "upload/upload_params.hpp"
#include "upload/upload_shared.hpp"

namespace qvrn {

inline constexpr std::string_view UPLOADS_UNAVAILABLE_MESSAGE =
    "uploads are unavailable in this agent (see its log)";
inline constexpr std::string_view SOURCE_CHANGED_MESSAGE =
    "the file changed since the upload started — cancel it";

// The journal folder below a data folder.
std::filesystem::path upload_journal_folder(const std::filesystem::path& data_folder);

// A header that startUpload could have written: size 1..MAX_UPLOAD_BYTES, part size within
// the part-size bounds, part count ceil(size / part size) and at most MAX_PARTS, and
// concurrency 1..MAX_UPLOAD_CONCURRENCY. Otherwise what is wrong.
std::expected<void, std::string> check_header_bounds(const UploadHeader& header);

struct UploadManagerConfig {
  std::optional<std::filesystem::path> data_folder;
  SessionSource session;
  SessionOwnerSource session_owner;
  EventSink events;
  std::shared_ptr<Connectivity> network;
  std::shared_ptr<BandwidthLimits> limits;
  DatalessQuery is_dataless = system_is_dataless;
  // Where the journals are kept; it outlives the manager.
  FileSystem* files = &real_file_system();
};

// How many blocking threads write the journal headers of a batch of startUploads at once.
inline constexpr std::size_t START_HEADER_WRITERS = 8;

class UploadManager : public std::enable_shared_from_this<UploadManager> {
 public:
  using Answer = std::expected<nlohmann::json, HandlerError>;

  // Logs "no data directory: uploads are unavailable" without a data folder. The HTTP
  // client is made when an upload first needs it; "HTTP client unavailable, uploads
  // disabled: {message}" is logged then when it cannot be.
  static std::shared_ptr<UploadManager> create(const asio::any_io_executor& executor,
                                               UploadManagerConfig config);

  // A null `client` is made on first need, as create says.
  UploadManager(const asio::any_io_executor& executor, UploadManagerConfig config,
                std::shared_ptr<const HttpClient> client);

  // A journal folder and an HTTP client (made, and libcurl loaded, on the first ask).
  bool is_available();

  // Registers the upload, counting the parts its journal records, and starts its task
  // (after the current handler has returned).
  void start_upload_task(const UploadJournal& journal);
  // Registers an upload that has no task as "cancelling" and starts its cancellation.
  void start_cancel_task(const UploadJournal& journal);

  // The control methods. Each answers a result object or a protocol error.
  // startUploads handled as one, answered in their order: every check and id first, then
  // all their journal headers written side by side on blocking threads, then each upload
  // whose header was written is started. Nothing starts before its header is durable.
  asio::awaitable<std::vector<Answer>> start_uploads(std::vector<StartUploadParams> batch);
  Answer pause_upload(const std::string& id);
  Answer resume_upload(const std::string& id);
  Answer cancel_upload(const std::string& id);
  nlohmann::json list_uploads();
  // Batch entries: {"ok": true, "uploadId"} or {"error": {code, message}, "ok": false, …}.
  nlohmann::json pause_all();
  nlohmann::json resume_all();

 private:
  // A startUpload's checks, plan, file name and new id: the header to write.
  std::expected<UploadHeader, HandlerError> prepare_start(const StartUploadParams& params);
  // Blocks; safe on any thread.
  std::expected<void, HandlerError> write_start_header(const UploadHeader& header);
  // Logs the start, starts the upload's task and gives the answer.
  Answer begin_started(const UploadHeader& header);
  // nullopt when nothing is found; the error is the unreadable journal's text.
  std::expected<std::optional<UploadJournal>, std::string> read_journal(const std::string& id);
  // uploadNotFound "no such upload" or uploadUnavailable "the upload journal is unreadable".
  std::expected<UploadJournal, HandlerError> journal_for_request(const std::string& id);
  // The checks a resume makes: session, API origin, owner, size and mtime, dataless.
  std::expected<void, HandlerError> resume_checks(const UploadHeader& header);
  // uploadUnavailable with UPLOADS_UNAVAILABLE_MESSAGE.
  static HandlerError unavailable();
  // The source's stat, following links; sourceUnreadable "cannot read the file: {os error}".
  static std::expected<struct stat, HandlerError> stat_source(const std::string& path);
  // The live upload of that id, or null. Takes the registry lock.
  std::shared_ptr<UploadShared> entry(const std::string& id);
  void forget(const std::shared_ptr<UploadShared>& shared);
  bool belongs_to_session(const UploadHeader& header);

  asio::awaitable<void> upload_task(std::shared_ptr<UploadShared> shared,
                                    std::shared_ptr<RunContext> ctx);
  asio::awaitable<void> cancelled_ending(std::shared_ptr<UploadShared> shared, UploadHeader header);
  asio::awaitable<void> pause_ending(std::shared_ptr<UploadShared> shared,
                                     std::shared_ptr<RunContext> ctx);
  // The restart of a resume that came while the upload was pausing, with the checks of
  // resumeUpload. A refusal is sent as a failed uploadState and leaves the upload
  // interrupted: its journal no longer says paused.
  void restart_after_pause(const std::string& id);
  asio::awaitable<void> abort_and_forget(UploadHeader header);
  // Removes the upload's journal on a blocking-pool thread; the error text when it could
  // not.
  asio::awaitable<std::expected<void, std::string>> remove_journal(std::string id);
  void emit_state(const std::string& id, nlohmann::json data);

  // The HTTP client, made on first need rather than at start, so that an agent that
  // uploads nothing never loads libcurl; null when it cannot be made (logged once).
  const std::shared_ptr<const HttpClient>& client();

  asio::any_io_executor executor_;
  UploadManagerConfig config_;
  std::optional<std::filesystem::path> journals_;
  // The configured file system, under a layer that groups the journal folder's flushes;
  // the runs' blocking calls share it, so it lives as long as the last.
  std::shared_ptr<FileSystem> journal_files_;
  std::shared_ptr<const HttpClient> client_;
  bool client_tried_ = false;
  // The part PUTs and service calls of every upload share these; runs take them in the
  // order their uploads were started (or resumed).
  std::shared_ptr<AsyncSemaphore> slots_;
  std::atomic<std::uint64_t> next_start_rank_{0};
  UploadIds upload_ids_;  // io thread only

  std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<UploadShared>> registry_;
};

}  // namespace qvrn

/*
 * Turns each download request into a call on the registry or on one job, and answers with a JSON
 * snapshot or an error. A start obtains the shared HTTP client, then under the registry lock
 * checks the job limit, prepares the folder, fills the job and starts its threads; the job is
 * registered only once all of that has succeeded. Lookups and bulk operations copy shared_ptrs
 * under the lock and use the jobs after letting it go, so a job pruned meanwhile stays alive until
 * they are done with it.
 */
#include "download/download_manager.hpp"

#include <filesystem>
#include <system_error>

#include "log/log.hpp"
#include "platform/file_io.hpp"
#include "platform/os_error.hpp"
#include "transfer/pause_control.hpp"

namespace qvrn {

using json = nlohmann::json;

namespace {

HandlerError invalid(std::string message) {
  return HandlerError{ErrorCode::InvalidParams, std::move(message)};
}

// A nullopt from `apply` means the job was left alone and gets no entry. A refusal becomes an
// entry with ok false, and the remaining jobs are still visited.
template <typename Apply>
json touch_each(const std::list<std::shared_ptr<DownloadJob>>& jobs, Apply apply) {
  json entries = json::array();
  for (const auto& job : jobs) {
    auto outcome = apply(*job);
    if (!outcome) continue;
    json entry{{"jobId", job->id()}, {"ok", outcome->has_value()}};
    if (!outcome->has_value()) {
      entry["error"] = {{"code", error_code_text((*outcome).error().code)},
                        {"message", (*outcome).error().message}};
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

DownloadManager::DownloadManager(EventSink events, std::shared_ptr<BandwidthLimits> limits,
                                 std::shared_ptr<Connectivity> network,
                                 DownloadClientFactory make_client, ThreadStarter start_thread)
    : environment_{std::move(events), std::move(limits), std::move(network),
                   std::make_shared<TargetRegistry>(), std::make_shared<ThreadTracker>()},
      make_client_(std::move(make_client)),
      start_thread_(std::move(start_thread)) {}

DownloadClientFactory DownloadManager::default_client_factory() {
  return [] {
    HttpClientConfig config = HttpClientConfig::for_downloads();
    config.redirect_allowed = is_download_url;
    return make_http_client(config);
  };
}

std::expected<std::shared_ptr<const HttpClient>, HandlerError> DownloadManager::client() {
  std::lock_guard lock(client_mutex_);
  if (!client_) {
    auto made = make_client_();
    if (!made) {
      log_line("download client unavailable: " + made.error());
      return std::unexpected(
          HandlerError{ErrorCode::Internal, "the download client could not start"});
    }
    // Attached while the client is still non-const and before any caller can send with it. The
    // network may be null.
    if (environment_.network) (*made)->observe_answers(environment_.network->answer_recorder());
    client_ = std::move(*made);
  }
  return client_;
}

std::expected<json, HandlerError> DownloadManager::handle(const DownloadRequest& request) {
  using Result = std::expected<json, HandlerError>;
  return std::visit(
      [&](const auto& r) -> Result {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, DownloadStartRequest>) {
          return start(r);
        } else if constexpr (std::is_same_v<R, DownloadStatusRequest>) {
          // Without an id the answer covers all registered jobs, oldest first, and an empty
          // registry gives an empty array, not an error.
          if (!r.job_id) {
            json all = json::array();
            for (const auto& job : jobs()) all.push_back(job->snapshot());
            return json{{"jobs", std::move(all)}};
          }
          auto job = find(*r.job_id);
          if (!job) return std::unexpected(job.error());
          return (*job)->snapshot();
        } else {
          auto job = find(r.job_id);
          if (!job) return std::unexpected(job.error());
          DownloadJob& j = **job;
          if constexpr (std::is_same_v<R, DownloadAddRequest>) {
            if (auto added = j.add_files(r.files, r.more); !added) {
              return std::unexpected(invalid(added.error()));
            }
          } else if constexpr (std::is_same_v<R, DownloadPauseRequest>) {
            if (auto paused = j.pause(); !paused) return std::unexpected(paused.error());
          } else if constexpr (std::is_same_v<R, DownloadResumeRequest>) {
            if (auto resumed = j.resume(); !resumed) return std::unexpected(resumed.error());
          } else {
            // A request type added to the variant without a branch of its own fails to compile
            // here instead of being handled as a cancel.
            static_assert(std::is_same_v<R, DownloadCancelRequest>);
            j.cancel(r.discard);
          }
          return j.snapshot();
        }
      },
      request);
}

std::expected<json, HandlerError> DownloadManager::start(const DownloadStartRequest& request) {
  // Done before the registry lock is taken, so building the client does not hold up lookups and
  // the two mutexes are never held together.
  auto http = client();
  if (!http) return std::unexpected(http.error());
  // Held to the end: two starts cannot both count 3 unended jobs and together pass the limit of 4.
  std::lock_guard lock(registry_mutex_);
  if (unended_locked() >= MAX_UNENDED_JOBS) {
    return std::unexpected(HandlerError{ErrorCode::Busy, "4 download jobs are already running"});
  }
  // The number is spent even if a later step fails: after a failed dl-3 the next start gets dl-4,
  // which keeps ids unique.
  const std::string id = "dl-" + std::to_string(next_job_++);
  // Durably, so that files finished in it survive a power cut.
  if (auto made = make_directories_durably(request.target_dir, 0777, *environment_.files); !made)
    return std::unexpected(invalid("targetDir cannot be created: " + os_error_text(made.error())));
  // Where the job's files land from now on, whatever becomes of the path.
  auto folder = start_download_folder(request.target_dir, *environment_.files);
  if (!folder)
    return std::unexpected(invalid("targetDir cannot be created: " + folder.error().message));

  auto job = std::make_shared<DownloadJob>(
      JobSettings{id, request.target_dir, static_cast<unsigned>(request.connections),
                  request.overwrite, std::move(*folder)},
      *http, environment_);
  // A refused file list ends the start with no thread started and nothing registered; the folder
  // made above is not removed.
  if (auto added = job->add_files(request.files, request.more); !added) {
    return std::unexpected(invalid(added.error()));
  }
  if (auto started = start_job_threads(job, start_thread_); !started) {
    return std::unexpected(invalid("cannot start download threads: " + started.error()));
  }
  // Appending keeps the list oldest first, the order prune_locked() relies on.
  jobs_.push_back(job);
  prune_locked();
  return job->snapshot();
}

std::expected<std::shared_ptr<DownloadJob>, HandlerError> DownloadManager::find(
    const std::string& id) const {
  std::lock_guard lock(registry_mutex_);
  for (const auto& job : jobs_) {
    if (job->id() == id) return job;
  }
  return std::unexpected(HandlerError{ErrorCode::UnknownJob, "no download job with that id"});
}

std::list<std::shared_ptr<DownloadJob>> DownloadManager::jobs() const {
  std::lock_guard lock(registry_mutex_);
  return jobs_;
}

// The caller holds registry_mutex_. count_running() locks it itself and must not be called in this
// one's place, as a std::mutex cannot be locked twice by one thread.
std::size_t DownloadManager::unended_locked() const {
  std::size_t n = 0;
  for (const auto& job : jobs_) n += job->ended() ? 0 : 1;
  return n;
}

// The caller holds registry_mutex_. The walk starts at the oldest job, steps over unended ones and
// erases ended ones until 16 of those counted remain: with 18 ended, two go. A job that ends
// during the walk is not in the count, so the list may keep more than 16 until the next start, but
// not fewer.
void DownloadManager::prune_locked() {
  std::size_t ended = jobs_.size() - unended_locked();
  for (auto it = jobs_.begin(); it != jobs_.end() && ended > MAX_ENDED_JOBS_KEPT;) {
    if ((*it)->ended()) {
      it = jobs_.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
}

json DownloadManager::pause_all_running() {
  return touch_each(jobs(),
                    [](DownloadJob& job) -> std::optional<std::expected<void, HandlerError>> {
                      // The job may end between this check and the call below; whatever pause()
                      // then returns goes into the entry.
                      if (job.ended() || job.run_state() != ControlState::Kind::Running)
                        return std::nullopt;
                      return job.pause();
                    });
}

json DownloadManager::resume_all_paused() {
  return touch_each(jobs(),
                    [](DownloadJob& job) -> std::optional<std::expected<void, HandlerError>> {
                      // Anything unended that is not Running is resumed, whatever kind of pause
                      // holds it.
                      if (job.ended() || job.run_state() == ControlState::Kind::Running)
                        return std::nullopt;
                      return job.resume();
                    });
}

// Does not wait for the threads to leave; wait_for_threads() does that.
void DownloadManager::cancel_all() {
  for (const auto& job : jobs()) job->cancel();
}

std::size_t DownloadManager::count_running() const {
  std::lock_guard lock(registry_mutex_);
  return unended_locked();
}

// Blocks the caller for up to `timeout` without holding the registry lock.
bool DownloadManager::wait_for_threads(std::chrono::milliseconds timeout) const {
  return environment_.threads->wait_until_idle(timeout);
}

}  // namespace qvrn

// The agent's download jobs: the registry, the six download methods, and the operations
// the rest of the agent uses to pause, resume, count and stop them.
//
// Methods run on the io thread and only take short locks; all fetching happens on the
// jobs' own threads. Job ids are "dl-1", "dl-2", … and never reused. At most 4 jobs that
// have not ended exist at once; ended jobs stay answerable until more than 16 of them
// exist at the next downloadStart, then the oldest go.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "download/job/download_job.hpp"
#include "download/job/job_threads.hpp"
#include "download/plan/download_request.hpp"
#include "protocol/error_code.hpp"

namespace qvrn {

inline constexpr std::size_t MAX_UNENDED_JOBS = 4;
inline constexpr std::size_t MAX_ENDED_JOBS_KEPT = 16;

using DownloadClientFactory =
    std::function<std::expected<std::shared_ptr<HttpClient>, std::string>()>;

class DownloadManager {
 public:
  // `make_client` builds the one download HTTP client on the first downloadStart that
  // finds none (again after a failure); `start_thread` starts each job thread.
  DownloadManager(EventSink events, std::shared_ptr<BandwidthLimits> limits,
                  std::shared_ptr<Connectivity> network,
                  DownloadClientFactory make_client = default_client_factory(),
                  ThreadStarter start_thread = start_detached_thread);

  // One download method: its result object or its error.
  std::expected<nlohmann::json, HandlerError> handle(const DownloadRequest& request);

  // pauseAll / resumeAll / clearSession: one {"jobId", "ok"[, "error"]} per job touched.
  nlohmann::json pause_all_running();
  nlohmann::json resume_all_paused();
  // Shutdown: cancels every job and wakes its threads.
  void cancel_all();
  // Jobs that have not ended.
  std::size_t count_running() const;
  // True once every job thread has left; false when `timeout` passed first.
  bool wait_for_threads(std::chrono::milliseconds timeout) const;

  static DownloadClientFactory default_client_factory();

 private:
  std::expected<nlohmann::json, HandlerError> start(const DownloadStartRequest& request);
  std::expected<std::shared_ptr<const HttpClient>, HandlerError> client();
  std::expected<std::shared_ptr<DownloadJob>, HandlerError> find(const std::string& id) const;
  std::list<std::shared_ptr<DownloadJob>> jobs() const;
  std::size_t unended_locked() const;
  void prune_locked();

  DownloadEnvironment environment_;
  DownloadClientFactory make_client_;
  ThreadStarter start_thread_;

  std::mutex client_mutex_;
  std::shared_ptr<const HttpClient> client_;

  mutable std::mutex registry_mutex_;
  std::list<std::shared_ptr<DownloadJob>> jobs_;  // oldest first
  std::uint64_t next_job_ = 1;
};

}  // namespace qvrn

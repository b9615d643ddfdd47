/*
 * Wraps each of a job's loops in a closure that shares ownership of the job and hands it to the
 * given starter, workers first. The threads wait at the job's gate until all have started; one
 * failed start discards the job instead.
 */
#include "download/job/job_threads.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "download/job/thread_tracker.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace qvrn {

std::expected<void, std::string> start_detached_thread(std::string name,
                                                       std::function<void()> body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)] {
      set_thread_name(name);
      run_as_background_thread();
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(os_error_text(e.code().value()));
  }
  return {};
}

std::string job_thread_name(std::string_view job_id, std::string_view role) {
  const std::string full = "download-" + std::string(job_id) + "-" + std::string(role);
  if (full.size() <= MAX_THREAD_NAME_BYTES) return full;
  const std::string tail = std::string(job_id) + "-" + std::string(role);
  // Cutting from the front keeps the role: dl-12 with progress fits whole as dl-12-progress (14
  // bytes), while dl-1234 becomes l-1234-progress.
  return tail.size() <= MAX_THREAD_NAME_BYTES ? tail
                                              : tail.substr(tail.size() - MAX_THREAD_NAME_BYTES);
}

std::expected<void, std::string> start_job_threads(const std::shared_ptr<DownloadJob>& job,
                                                   const ThreadStarter& starter) {
  const auto start = [&](std::string_view role, void (DownloadJob::*run)()) {
    // The tracker entry is taken on the calling thread, before the new one exists, and lives as
    // long as the closure; the shared_ptr keeps that closure copyable, as std::function requires.
    return starter(job_thread_name(job->id(), role),
                   [job, run,
                    entry = std::make_shared<ThreadTracker::Entry>(
                        job->environment().threads->enter())] { ((*job).*run)(); });
  };
  for (unsigned worker = 0; worker < job->workers(); ++worker) {
    if (auto started = start(std::to_string(worker), &DownloadJob::run_worker); !started) {
      job->discard();
      return started;
    }
  }
  for (const auto& [role, run] : {std::pair{"commit", &DownloadJob::run_committer},
                                  std::pair{"progress", &DownloadJob::run_progress}}) {
    if (auto started = start(role, run); !started) {
      job->discard();
      return started;
    }
  }
  // Must come last: a worker past the gate could already be fetching when a later start failed.
  job->open();
  return {};
}

}  // namespace qvrn

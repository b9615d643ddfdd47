// The threads of a download job: one worker per connection, each fetching its files one at a
// time (a file of several chunks with connection threads of its own, download_job.hpp),
// one that commits the files they wrote (with the few lanes it flushes them on), and one
// progress thread. Every thread holds its job alive and is detached, so no joinable thread
// object is ever left to be destroyed; the agent's ThreadTracker tells when they have all
// left. What each thread runs is the job's own (DownloadJob::run_worker, run_committer and
// run_progress, download_job.hpp); this file names the threads and starts them.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "download/job/download_job.hpp"

namespace qvrn {

// Longest thread name the platform keeps.
inline constexpr std::size_t MAX_THREAD_NAME_BYTES = 15;

// Starts a detached thread named `name` running `body`; the error describes why it
// could not start.
using ThreadStarter =
    std::function<std::expected<void, std::string>(std::string name, std::function<void()> body)>;
std::expected<void, std::string> start_detached_thread(std::string name,
                                                       std::function<void()> body);

// "download-{jobId}-{role}", or when that is longer than 15 bytes the shortest tail of
// "{jobId}-{role}" that fits, so the threads of one job keep telling themselves apart.
std::string job_thread_name(std::string_view job_id, std::string_view role);

// Starts the workers "-0" to "-{connections - 1}", "-commit" and "-progress", then opens the
// job. When a thread cannot start, the job is discarded (the started threads leave without
// a trace) and the error describes the failure.
std::expected<void, std::string> start_job_threads(const std::shared_ptr<DownloadJob>& job,
                                                   const ThreadStarter& starter);

}  // namespace qvrn

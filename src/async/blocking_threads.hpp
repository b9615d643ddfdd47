// The threads that run blocking work off the io thread, kept for reuse.
//
// run(job) hands `job` to a thread that is waiting for work, or starts a new thread when
// none is: the number of jobs running at once is never capped here (callers bound it), so
// a job never queues behind another. A thread that finished its job waits `linger`
// (LINGER unless a test chooses) for the next one, then ends, so an idle agent keeps none
// of them and is never woken by them. Every thread runs as background work
// (run_as_background_thread) before its first job.
//
// Thread-safe. An instance must outlive its threads, which are detached: the agent's one
// instance, blocking_threads(), lives until the process exits, and a job still running
// then is simply abandoned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qvrn {

class BlockingThreads {
 public:
  // How long a thread without work waits for a next job before it ends.
  static constexpr std::chrono::milliseconds LINGER{500};

  explicit BlockingThreads(std::chrono::milliseconds linger = LINGER) : linger_(linger) {}

  // Runs `job` on a waiting thread or a new one. `job` must not throw. Throws
  // std::system_error when no thread is waiting and none can be started (the job is then
  // not run).
  void run(std::move_only_function<void()> job);

  // Threads now waiting for work (for tests).
  std::size_t waiting() const;

 private:
  void serve();

  const std::chrono::milliseconds linger_;
  mutable std::mutex mutex_;
  std::condition_variable work_came_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t waiting_ = 0;  // threads in serve() with no job, each able to take one
};

BlockingThreads& blocking_threads();

}  // namespace qvrn

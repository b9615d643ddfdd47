#include "async/blocking_threads.hpp"

#include <thread>
#include <utility>

#include "platform/process.hpp"

namespace qvrn {

void BlockingThreads::run(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  // Each queued job has a waiting thread of its own set aside for it, so a job is taken
  // as soon as that thread wakes, never after another job ends.
  if (waiting_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    lock.unlock();
    work_came_.notify_one();
    return;
  }
  lock.unlock();
  std::thread([this, job = std::move(job)]() mutable {
    run_as_background_thread();
    job();
    job = nullptr;  // what the job holds goes now, not when the thread ends
    serve();
  }).detach();
}

void BlockingThreads::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    const bool woken = work_came_.wait_for(lock, linger_, [this] { return !jobs_.empty(); });
    --waiting_;
    if (!woken) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

std::size_t BlockingThreads::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

BlockingThreads& blocking_threads() {
  // Never destroyed: detached threads may still use it while the process exits.
  static BlockingThreads* const threads = new BlockingThreads;
  return *threads;
}

}  // namespace qvrn

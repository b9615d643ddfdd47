/*
 * Spreads numbered calls over the calling thread and a set of threads started on demand. for_each
 * publishes the work under the mutex and wakes lanes; they and the caller claim indexes in
 * take_calls until none is left, and for_each returns once no call is running.
 */
#include "download/file/flush_crew.hpp"

#include <algorithm>
#include <system_error>

namespace qvrn {

FlushCrew::~FlushCrew() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void FlushCrew::for_each(std::size_t count, const std::function<void(std::size_t)>& work) {
  // 20 calls on 8 lanes want 8 - 1 = 7 threads beside the caller; 0 calls want 0 - 0 = 0.
  const std::size_t wanted = std::min<std::size_t>(count, lanes_) - std::min<std::size_t>(count, 1);
  while (threads_.size() < wanted) {
    try {
      threads_.emplace_back([this] { lane(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  std::unique_lock lock(mutex_);
  work_ = &work;
  count_ = count;
  next_ = 0;
  // As many lanes as there are calls beside the caller's, not all of them.
  for (std::size_t i = 1; i < std::min(count, threads_.size() + 1); ++i) work_ready_.notify_one();
  take_calls(lock);
  // work_ points at the caller's function, so it must outlive calls still running, not just
  // unclaimed ones.
  work_done_.wait(lock, [&] { return next_ >= count_ && running_ == 0; });
  work_ = nullptr;
  count_ = next_ = 0;
}

void FlushCrew::lane() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [&] { return ending_ || (work_ != nullptr && next_ < count_); });
    if (ending_) return;
    take_calls(lock);
  }
}

void FlushCrew::take_calls(std::unique_lock<std::mutex>& lock) {
  while (work_ != nullptr && next_ < count_) {
    const std::size_t i = next_++;
    const auto* work = work_;
    ++running_;
    lock.unlock();
    (*work)(i);
    lock.lock();
    --running_;
  }
  if (running_ == 0) work_done_.notify_all();
}

}  // namespace qvrn

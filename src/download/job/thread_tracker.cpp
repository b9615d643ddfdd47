/*
 * Keeps a count under one mutex: enter() raises it, destroying the Entry lowers it through
 * leave(), and reaching zero wakes wait_until_idle.
 */
#include "download/job/thread_tracker.hpp"

namespace qvrn {

ThreadTracker::Entry ThreadTracker::enter() {
  std::lock_guard lock(mutex_);
  ++alive_;
  // Needs a tracker already owned by a shared_ptr.
  return Entry(shared_from_this());
}

void ThreadTracker::leave() {
  std::lock_guard lock(mutex_);
  if (--alive_ == 0) idle_.notify_all();
}

std::size_t ThreadTracker::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

bool ThreadTracker::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return alive_ == 0; });
}

}  // namespace qvrn

/*
 * A count of free permits under a mutex; each release wakes one waiter.
 */
#include "download/file/connection_permits.hpp"

namespace qvrn {

bool ConnectionPermits::acquire(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait(lock, stop, [this] { return free_ > 0; })) return false;
  // The wait also returns true when a permit is free after a stop request.
  if (stop.stop_requested()) return false;
  --free_;
  return true;
}

bool ConnectionPermits::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void ConnectionPermits::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace qvrn

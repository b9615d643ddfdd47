/*
 * Counts free permits under a mutex; acquire() wakes on a release or after a slice, as setting
 * `stop` signals nothing here, and once `stop` is set refuses even a free permit.
 */
#include "download/file/connection_permits.hpp"

namespace qvrn {

bool ConnectionPermits::acquire(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  while (free_ == 0) {
    if (stop.load()) return false;
    freed_.wait_for(lock, PERMIT_WAIT_SLICE);
  }
  if (stop.load()) return false;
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

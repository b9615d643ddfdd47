/*
 * Sleeps in a way that a stop request can cut short. SystemClock only forwards its sleep to the
 * free function, which uses a plain sleep when no stop can ever arrive.
 */
#include "transfer/clock.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qvrn {

std::chrono::nanoseconds SystemClock::now() const {
  return std::chrono::steady_clock::now().time_since_epoch();
}

bool SystemClock::sleep(std::chrono::nanoseconds duration, std::stop_token stop) const {
  return sleep_unless_stopped(duration, stop);
}

bool sleep_unless_stopped(std::chrono::nanoseconds duration, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The wait registers a callback on `stop` that wakes it; nothing else notifies.
  woken.wait_for(lock, stop, duration, [] { return false; });
  // A stop that arrives just as the time runs out still yields false.
  return !stop.stop_requested();
}

}  // namespace qvrn

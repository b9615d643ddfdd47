/*
 * Backs Clock with steady_clock, so changes to the wall clock do not disturb measured intervals.
 */
#include "transfer/clock.hpp"

#include <thread>

namespace qvrn {

std::chrono::nanoseconds SystemClock::now() const {
  return std::chrono::steady_clock::now().time_since_epoch();
}

void SystemClock::sleep(std::chrono::nanoseconds duration) const {
  std::this_thread::sleep_for(duration);
}

}  // namespace qvrn

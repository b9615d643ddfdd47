// Monotonic time and sleeping, as a seam so that timing logic can run on a simulated clock.
#pragma once

#include <chrono>
#include <stop_token>

namespace qvrn {

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since the clock's own origin.
  virtual std::chrono::nanoseconds now() const = 0;
  // Blocks the calling thread for `duration`, or until `stop` is requested, whichever comes
  // first; false when the stop ended it (or had been requested already).
  virtual bool sleep(std::chrono::nanoseconds duration, std::stop_token stop) const = 0;
};

// The system's monotonic clock; its sleep wakes the moment `stop` is requested.
class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override;
  bool sleep(std::chrono::nanoseconds duration, std::stop_token stop) const override;
};

// Sleeps on the system's monotonic clock for `duration` unless `stop` is requested first;
// false when it was. A request from any thread wakes the sleeper at once.
bool sleep_unless_stopped(std::chrono::nanoseconds duration, const std::stop_token& stop);

}  // namespace qvrn

// Monotonic time and sleeping, as a seam so that timing logic can run on a simulated clock.
#pragma once

#include <chrono>

namespace qvrn {

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since the clock's own origin.
  virtual std::chrono::nanoseconds now() const = 0;
  // Blocks the calling thread.
  virtual void sleep(std::chrono::nanoseconds duration) const = 0;
};

// The system's monotonic clock and ordinary thread sleep.
class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override;
  void sleep(std::chrono::nanoseconds duration) const override;
};

}  // namespace qvrn

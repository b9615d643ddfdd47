// Token-bucket rate limits, one per direction, shared by every thread that moves data.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "transfer/clock.hpp"

namespace qvrn {

inline constexpr std::uint64_t MIN_BURST_BYTES = 16384;
// The longest a waiting thread sleeps before it looks at the rate again (a stop wakes it
// at once).
inline constexpr std::chrono::milliseconds LIMITER_SLICE{50};

// A token bucket. rate 0 means unlimited; the bucket holds at most
// burst = max(ceil(rate / 4), 16384) bytes. Starts unlimited with a full bucket.
class BandwidthLimiter {
 public:
  explicit BandwidthLimiter(std::shared_ptr<const Clock> clock);

  // Blocks until `bytes` may move, taking them from the bucket in pieces of at most one
  // burst. Returns false when `stop` is requested while it has to wait: the request wakes
  // the waiting thread at once. Threads are not queued: whichever finds enough tokens first
  // takes them. While no rate is set it returns at once without taking the lock.
  bool acquire(std::uint64_t bytes, const std::stop_token& stop);

  // Changes the rate at once, also while threads wait; 0 lifts the limit.
  void set_rate(std::uint64_t bytes_per_sec);

  std::uint64_t rate() const;
  std::uint64_t burst() const;
  // Tokens as of the last refill (for tests and diagnostics).
  double tokens() const;

 private:
  void refill(std::chrono::nanoseconds now);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  // Changed only under the mutex; read without it by the unlimited fast path.
  std::atomic<std::uint64_t> rate_{0};
  std::uint64_t burst_ = MIN_BURST_BYTES;
  double tokens_ = MIN_BURST_BYTES;
  std::chrono::nanoseconds last_refill_;
};

// The two limiters, created once at start-up, both unlimited.
struct BandwidthLimits {
  explicit BandwidthLimits(std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>())
      : upload(clock), download(clock) {}
  BandwidthLimiter upload;
  BandwidthLimiter download;
};

// {"downloadBytesPerSec": n, "uploadBytesPerSec": m}
nlohmann::json limits_json(const BandwidthLimits& limits);

}  // namespace qvrn

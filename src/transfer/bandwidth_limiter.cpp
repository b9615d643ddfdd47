/*
 * Limits throughput with a token bucket that is refilled from elapsed time when used, not by a
 * timer. acquire() takes tokens piece by piece and sleeps outside the lock between attempts, so
 * set_rate() and other threads can get in. The mutex guards the bucket's state, while rate_ is
 * atomic so that the unlimited case can skip the lock.
 */
#include "transfer/bandwidth_limiter.hpp"

#include <algorithm>

namespace qvrn {
namespace {

std::uint64_t burst_for(std::uint64_t rate) {
  // Rounds up without the overflow that rate + 3 could cause: 100001 gives 25001. Small rates, and
  // 0, give the minimum.
  return std::max(rate / 4 + (rate % 4 != 0 ? 1 : 0), MIN_BURST_BYTES);
}

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

// last_refill_ reads clock_, which works because clock_ is declared first in the class.
BandwidthLimiter::BandwidthLimiter(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), last_refill_(clock_->now()) {}

// The caller must hold mutex_. A time earlier than the last refill counts as no time passed and
// does not move last_refill_ back.
void BandwidthLimiter::refill(std::chrono::nanoseconds now) {
  const auto elapsed = now > last_refill_ ? now - last_refill_ : std::chrono::nanoseconds{0};
  last_refill_ = std::max(last_refill_, now);
  tokens_ = std::min(tokens_ + seconds(elapsed) * static_cast<double>(rate_.load()),
                     static_cast<double>(burst_));
}

bool BandwidthLimiter::acquire(std::uint64_t bytes, const std::stop_token& stop) {
  while (bytes > 0) {
    // Looked at on every round, so lifting the limit releases waiting threads at their
    // next round.
    if (rate_.load(std::memory_order_relaxed) == 0) return true;
    std::chrono::nanoseconds wait;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
      // Repeated under the lock because set_rate() may have lifted the limit since the first look,
      // and rate is a divisor below.
      if (rate == 0) return true;
      // The bucket never holds more than one burst, so a larger piece could never be paid for. At
      // rate 100000 a full bucket pays 60000 bytes as 25000, 25000 and 10000, with about 0.35 s of
      // waiting.
      const std::uint64_t take = std::min(bytes, burst_);
      refill(clock_->now());
      const double wanted = static_cast<double>(take);
      if (wanted <= tokens_) {
        tokens_ -= wanted;
        bytes -= take;
        continue;
      }
      wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>((wanted - tokens_) / static_cast<double>(rate)));
    }
    // The extra nanosecond makes up for the cast rounding down, which could otherwise wake the
    // thread just short of its tokens or not let it sleep at all.
    if (!clock_->sleep(
            std::min<std::chrono::nanoseconds>(wait + std::chrono::nanoseconds{1}, LIMITER_SLICE),
            stop)) {
      // Tokens already taken for earlier pieces are not returned to the bucket.
      return false;
    }
  }
  return true;
}

void BandwidthLimiter::set_rate(std::uint64_t bytes_per_sec) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  const auto elapsed = now > last_refill_ ? now - last_refill_ : std::chrono::nanoseconds{0};
  last_refill_ = std::max(last_refill_, now);
  const std::uint64_t old_rate = rate_.load(std::memory_order_relaxed);
  // Time up to now is credited at the old rate before the new one applies. An unlimited spell
  // earns nothing, yet last_refill_ has moved past it, so it is not credited later either.
  if (old_rate != 0) {
    tokens_ = std::min(tokens_ + seconds(elapsed) * static_cast<double>(old_rate),
                       static_cast<double>(burst_));
  }
  rate_.store(bytes_per_sec, std::memory_order_relaxed);
  burst_ = burst_for(bytes_per_sec);
  // Coming from unlimited, the bucket starts full; otherwise a rate change can only trim the
  // tokens to the new burst, never top them up.
  tokens_ =
      old_rate == 0 ? static_cast<double>(burst_) : std::min(tokens_, static_cast<double>(burst_));
}

std::uint64_t BandwidthLimiter::rate() const {
  return rate_.load(std::memory_order_relaxed);
}

std::uint64_t BandwidthLimiter::burst() const {
  std::lock_guard lock(mutex_);
  return burst_;
}

double BandwidthLimiter::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

nlohmann::json limits_json(const BandwidthLimits& limits) {
  return {{"downloadBytesPerSec", limits.download.rate()},
          {"uploadBytesPerSec", limits.upload.rate()}};
}

}  // namespace qvrn

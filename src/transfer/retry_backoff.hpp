// Retries with exponential back-off and jitter, as both transfer directions make them: a
// retryable failure of attempt a (counted from 1) is final once a reaches max_attempts;
// before that, the next attempt waits `delay(a, bits)`.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvrn {

struct RetryBackoff {
  std::uint32_t max_attempts = 0;
  std::chrono::nanoseconds first_delay{0};  // the shortest wait, after attempt 1

  bool operator==(const RetryBackoff&) const = default;

  // Whether a retryable failure of `attempt` ends the retries.
  constexpr bool is_final(std::uint32_t attempt) const { return attempt >= max_attempts; }

  // The wait after `attempt` (from 1): with floor = first_delay × 2^(attempt − 1), floor
  // plus a share r of floor, r = (random_bits >> 11) × 2^−53, uniform in [0, 1) when the
  // bits are; so the wait lies in [floor, 2 × floor), exact in nanoseconds.
  std::chrono::nanoseconds delay(std::uint32_t attempt, std::uint64_t random_bits) const;
};

}  // namespace qvrn

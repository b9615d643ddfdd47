/*
 * Computes the wait before a retry.
 */
#include "transfer/retry_backoff.hpp"

namespace qvrn {

std::chrono::nanoseconds RetryBackoff::delay(std::uint32_t attempt,
                                             std::uint64_t random_bits) const {
  const auto floor = first_delay * (std::int64_t{1} << (attempt - 1));
  // floor × r = floor × (random_bits >> 11) / 2^53, exactly in integers.
  const unsigned __int128 share =
      (static_cast<unsigned __int128>(floor.count()) * (random_bits >> 11)) >> 53;
  // With first_delay 1 s, attempt 3 has a floor of 4 s; random_bits of 2^63 add half of it, giving
  // 6 s.
  return floor + std::chrono::nanoseconds(static_cast<std::int64_t>(share));
}

}  // namespace qvrn

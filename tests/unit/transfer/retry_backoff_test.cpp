// The back-off that part PUTs and download requests share: where each wait lies, exactly,
// for the random bits it is given, and that both directions retry alike.
#include "transfer/retry_backoff.hpp"

#include <gtest/gtest.h>

#include "download/file/fetch_file.hpp"
#include "upload/retry_policy.hpp"

namespace qvrn {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t NO_BITS = 0;
constexpr std::uint64_t ALL_BITS = ~std::uint64_t{0};
constexpr std::uint64_t HALF_BITS = std::uint64_t{1} << 63;

TEST(RetryBackoff, WaitsDoubleFromTheFloorAndStayBelowTwiceIt) {
  const RetryBackoff retries{6, 250ms};
  const struct {
    std::uint32_t attempt;
    std::uint64_t bits;
    std::chrono::nanoseconds delay;
  } cases[] = {
      {1, NO_BITS, 250ms},
      {1, HALF_BITS, 375ms},
      {1, ALL_BITS, 500ms - 1ns},
      {2, NO_BITS, 500ms},
      {2, HALF_BITS, 750ms},
      {3, ALL_BITS, 2s - 1ns},
      {4, HALF_BITS, 3s},
      {5, NO_BITS, 4s},
      {5, ALL_BITS, 8s - 1ns},
      {1, (std::uint64_t{1} << 11) - 1, 250ms},  // only the top 53 bits count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retries.delay(c.attempt, c.bits), c.delay) << c.attempt << " " << c.bits;
  }
  EXPECT_EQ((RetryBackoff{6, 1ms}.delay(3, HALF_BITS)), 6ms);
}

TEST(RetryBackoff, TheLastAttemptIsFinal) {
  const RetryBackoff retries{6, 250ms};
  for (std::uint32_t attempt = 1; attempt <= 7; ++attempt) {
    EXPECT_EQ(retries.is_final(attempt), attempt >= 6) << attempt;
  }
}

TEST(RetryBackoff, PartsAndDownloadsRetryAlike) {
  EXPECT_EQ(PART_RETRIES, FETCH_RETRIES);
  EXPECT_EQ(PART_RETRIES, (RetryBackoff{6, 250ms}));
}

}  // namespace
}  // namespace qvrn

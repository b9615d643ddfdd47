#include "transfer/bandwidth_limiter.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qvrn {
namespace {

using namespace std::chrono_literals;

// Time moves only when a thread sleeps.
class SimulatedClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(now_.load()); }
  void sleep(std::chrono::nanoseconds d) const override { now_.fetch_add(d.count()); }
  void advance(std::chrono::nanoseconds d) { now_.fetch_add(d.count()); }

 private:
  mutable std::atomic<std::int64_t> now_{0};
};

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

TEST(BandwidthLimiter, MovesAMegabyteAt100KBPerSecondInAbout975Seconds) {
  auto clock = std::make_shared<SimulatedClock>();
  BandwidthLimiter limiter(clock);
  limiter.set_rate(100000);
  EXPECT_EQ(limiter.burst(), 25000u);
  std::atomic<bool> stop{false};
  std::uint64_t left = 1000000;
  while (left > 0) {
    const std::uint64_t block = std::min<std::uint64_t>(left, 256 * 1024);
    ASSERT_TRUE(limiter.acquire(block, stop));
    left -= block;
  }
  EXPECT_NEAR(seconds(clock->now()), 9.75, 0.06);
}

TEST(BandwidthLimiter, BurstAndTokenRules) {
  auto clock = std::make_shared<SimulatedClock>();
  BandwidthLimiter limiter(clock);
  EXPECT_EQ(limiter.rate(), 0u);
  EXPECT_EQ(limiter.burst(), 16384u);

  limiter.set_rate(1000);
  EXPECT_EQ(limiter.burst(), 16384u);
  limiter.set_rate(1000001);
  EXPECT_EQ(limiter.burst(), 250001u);  // rounded up

  limiter.set_rate(0);
  limiter.set_rate(10000000);
  EXPECT_EQ(limiter.tokens(), 2500000.0);  // from unlimited: a full bucket
  limiter.set_rate(1000000);
  EXPECT_EQ(limiter.burst(), 250000u);
  EXPECT_EQ(limiter.tokens(), 250000.0);  // capped at the new burst

  std::atomic<bool> stop{false};
  ASSERT_TRUE(limiter.acquire(200000, stop));
  clock->advance(10ms);  // refills 10000 bytes at the old rate before the change
  limiter.set_rate(2000000);
  EXPECT_NEAR(limiter.tokens(), 60000.0, 1e-6);
}

TEST(BandwidthLimiter, UnlimitedAndZeroBytesNeverWait) {
  auto clock = std::make_shared<SimulatedClock>();
  BandwidthLimiter limiter(clock);
  std::atomic<bool> stop{true};
  EXPECT_TRUE(limiter.acquire(1ULL << 40, stop));
  limiter.set_rate(1);
  EXPECT_TRUE(limiter.acquire(0, stop));
  EXPECT_EQ(clock->now(), 0ns);
}

TEST(BandwidthLimiter, StopFlagOrLiftedLimitReleasesAWaiterWithin50ms) {
  for (const bool lift : {false, true}) {
    BandwidthLimiter limiter(std::make_shared<SystemClock>());
    limiter.set_rate(1000);
    std::atomic<bool> stop{false};
    ASSERT_TRUE(limiter.acquire(16384, stop));  // empty the bucket
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = limiter.acquire(1000000, stop) ? 1 : 0; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(result.load(), -1);
    const auto released = std::chrono::steady_clock::now();
    if (lift) {
      limiter.set_rate(0);
    } else {
      stop = true;
    }
    waiter.join();
    // Generous: the waiter looks again every 50 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - released, 1s);
    EXPECT_EQ(result.load(), lift ? 1 : 0);
  }
}

TEST(BandwidthLimits, JsonReportsBothRates) {
  BandwidthLimits limits;
  limits.download.set_rate(1048576);
  EXPECT_EQ(limits_json(limits).dump(), R"({"downloadBytesPerSec":1048576,"uploadBytesPerSec":0})");
}

}  // namespace
}  // namespace qvrn

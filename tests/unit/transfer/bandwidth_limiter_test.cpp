#include "transfer/bandwidth_limiter.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>
#include <vector>

namespace qvrn {
namespace {

using namespace std::chrono_literals;

// Time moves only when a thread sleeps.
class SimulatedClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(now_.load()); }
  bool sleep(std::chrono::nanoseconds d, std::stop_token stop) const override {
    now_.fetch_add(d.count());
    return !stop.stop_requested();
  }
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
  std::stop_source stopper;
  const std::stop_token stop = stopper.get_token();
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

  std::stop_source stopper;
  const std::stop_token stop = stopper.get_token();
  ASSERT_TRUE(limiter.acquire(200000, stop));
  clock->advance(10ms);  // refills 10000 bytes at the old rate before the change
  limiter.set_rate(2000000);
  EXPECT_NEAR(limiter.tokens(), 60000.0, 1e-6);
}

TEST(BandwidthLimiter, UnlimitedAndZeroBytesNeverWait) {
  auto clock = std::make_shared<SimulatedClock>();
  BandwidthLimiter limiter(clock);
  std::stop_source stopper;
  stopper.request_stop();
  const std::stop_token stop = stopper.get_token();
  EXPECT_TRUE(limiter.acquire(1ULL << 40, stop));
  limiter.set_rate(1);
  EXPECT_TRUE(limiter.acquire(0, stop));
  EXPECT_EQ(clock->now(), 0ns);
}

TEST(BandwidthLimiter, AStopOrALiftedLimitReleasesAWaiterAtOnce) {
  for (const bool lift : {false, true}) {
    BandwidthLimiter limiter(std::make_shared<SystemClock>());
    limiter.set_rate(1000);
    std::stop_source stopper;
    const std::stop_token stop = stopper.get_token();
    ASSERT_TRUE(limiter.acquire(16384, stop));  // empty the bucket
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = limiter.acquire(1000000, stop) ? 1 : 0; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(result.load(), -1);
    const auto released = std::chrono::steady_clock::now();
    if (lift) {
      limiter.set_rate(0);
    } else {
      stopper.request_stop();
    }
    waiter.join();
    // Generous: a stop wakes the waiter at once, a lifted limit at its next look (50 ms).
    EXPECT_LT(std::chrono::steady_clock::now() - released, 1s);
    EXPECT_EQ(result.load(), lift ? 1 : 0);
  }
}

TEST(BandwidthLimiter, SwitchingTheRateOnAndOffAtRunTime) {
  auto clock = std::make_shared<SimulatedClock>();
  BandwidthLimiter limiter(clock);
  std::stop_source stopper;
  const std::stop_token stop = stopper.get_token();
  // Each step sets a rate (or lifts it) and moves bytes; the simulated time they take
  // shows whether the limit held.
  const struct {
    std::uint64_t rate;
    std::uint64_t bytes;
    double seconds;
  } steps[] = {
      {0, 1ULL << 30, 0.0},     // unlimited: no time at all
      {100000, 1025000, 10.0},  // a full bucket of 25000, then 10 s at the rate
      {0, 1ULL << 30, 0.0},     // lifted again
      {1000000, 1250000, 1.0},  // a fresh full bucket after unlimited
      {500000, 500000, 1.0},    // lowered: the bucket is empty, everything at the rate
  };
  for (const auto& step : steps) {
    limiter.set_rate(step.rate);
    const auto began = clock->now();
    std::uint64_t left = step.bytes;
    while (left > 0) {
      const std::uint64_t block = std::min<std::uint64_t>(left, 16384);
      ASSERT_TRUE(limiter.acquire(block, stop));
      left -= block;
    }
    EXPECT_NEAR(seconds(clock->now() - began), step.seconds, 0.01) << step.rate;
  }
}

TEST(BandwidthLimiter, ThreadsKeepMovingWhileTheLimitIsSwitched) {
  BandwidthLimiter limiter(std::make_shared<SystemClock>());
  std::stop_source stopper;
  const std::stop_token stop = stopper.get_token();
  std::atomic<bool> ending{false};
  std::atomic<std::uint64_t> moved{0};
  std::vector<std::thread> movers;
  for (int i = 0; i < 4; ++i) {
    movers.emplace_back([&] {
      while (!ending) {
        if (limiter.acquire(16384, stop)) moved += 16384;
      }
    });
  }
  // Alternate between a tight limit and none; with none the movers must race ahead.
  for (int round = 0; round < 3; ++round) {
    limiter.set_rate(100000);
    std::this_thread::sleep_for(100ms);
    limiter.set_rate(0);
    const std::uint64_t before = moved.load();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (moved.load() < before + (64ULL << 20) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_GE(moved.load(), before + (64ULL << 20)) << "round " << round;
  }
  ending = true;
  for (auto& t : movers) t.join();
}

TEST(BandwidthLimits, JsonReportsBothRates) {
  BandwidthLimits limits;
  limits.download.set_rate(1048576);
  EXPECT_EQ(limits_json(limits).dump(), R"({"downloadBytesPerSec":1048576,"uploadBytesPerSec":0})");
}

}  // namespace
}  // namespace qvrn

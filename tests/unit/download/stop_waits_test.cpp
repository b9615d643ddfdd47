// Every wait a fetch can sit in gives up the moment its stop is requested from another
// thread, whatever is left of it: a connection permit none of which is free, a back-off
// sleep, the bandwidth limiter at one byte a second, and an offline network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "download/file/connection_permits.hpp"
#include "protocol/event_sink.hpp"
#include "support/recording_channel.hpp"
#include "transfer/bandwidth_limiter.hpp"
#include "transfer/clock.hpp"
#include "transfer/connectivity.hpp"

namespace qvrn {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(StopWaits, EachWaitEndsFalseAtTheStopNotAtItsEnd) {
  ConnectionPermits permits(1);
  ASSERT_TRUE(permits.try_acquire());  // none free, and none will be
  BandwidthLimiter limiter(std::make_shared<SystemClock>());
  limiter.set_rate(1);
  const auto offline = Connectivity::create(
      EventSink(std::make_shared<test::RecordingChannel>()),
      [](const std::string&, std::uint16_t) { return false; }, 1h);
  ASSERT_TRUE(offline->report_network_failure("http://127.0.0.1:9/"));

  const struct {
    const char* wait;
    std::function<bool(const std::stop_token&)> run;  // false: it gave up
  } cases[] = {
      {"a connection permit", [&](const std::stop_token& stop) { return permits.acquire(stop); }},
      {"a back-off sleep of an hour",
       [](const std::stop_token& stop) { return sleep_unless_stopped(1h, stop); }},
      {"a megabyte at one byte a second",
       [&](const std::stop_token& stop) { return limiter.acquire(1 << 20, stop); }},
      {"the network back",
       [&](const std::stop_token& stop) { return offline->wait_until_online_blocking(stop); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    std::stop_source stop;
    std::atomic<bool> returned{false};
    std::atomic<bool> result{true};
    std::atomic<SteadyClock::rep> ended{0};
    std::thread waiter([&] {
      result = c.run(stop.get_token());
      ended = SteadyClock::now().time_since_epoch().count();
      returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load()) << "the wait ended before its stop";
    const auto requested = SteadyClock::now();
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(result.load());
    // Generous for a busy machine; none of these waits would end by itself within hours.
    EXPECT_LT(SteadyClock::time_point(SteadyClock::duration(ended.load())) - requested, 1s);
  }

  // A stop already requested ends each of them without waiting.
  std::stop_source stopped;
  stopped.request_stop();
  for (const auto& c : cases) EXPECT_FALSE(c.run(stopped.get_token())) << c.wait;
}

}  // namespace
}  // namespace qvrn

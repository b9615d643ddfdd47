#include "transfer/connectivity.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/recording_channel.hpp"

namespace qvrn {
namespace {

using namespace std::chrono_literals;

using test::RecordingChannel;

const std::string OFFLINE = "{\"data\":{\"online\":false},\"event\":\"networkState\",\"v\":1}\n";
const std::string ONLINE = "{\"data\":{\"online\":true},\"event\":\"networkState\",\"v\":1}\n";

TEST(UrlHostPort, SplitsWhatItUnderstands) {
  const struct {
    std::string url;
    std::optional<HostPort> target;
  } cases[] = {
      {"https://example.com/a?b", HostPort{"example.com", 443}},
      {"HTTP://example.com", HostPort{"example.com", 80}},
      {"https://user:pw@host.example:8443/x", HostPort{"host.example", 8443}},
      {"https://a@b@host:+81", HostPort{"host", 81}},
      {"https://[::1]:9000/p", HostPort{"::1", 9000}},
      {"https://[fe80::1]", HostPort{"fe80::1", 443}},
      {"http://h:0", HostPort{"h", 0}},
      {"ftp://example.com", std::nullopt},
      {"example.com", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://host:70000", std::nullopt},
      {"https://host:", std::nullopt},
      {"https://host:8x", std::nullopt},
      {"https://:443", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host_port(c.url), c.target) << c.url;
}

// A probe whose answer the test controls, counting its calls. Its state is shared with
// the probe function: a prober thread may still call it after the test has returned.
struct ScriptedProbe {
  struct State {
    std::atomic<bool> reachable{false};
    std::atomic<int> calls{0};
    std::atomic<int> hold_ms{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::atomic<bool>& reachable = state->reachable;
  std::atomic<int>& calls = state->calls;
  std::atomic<int>& hold_ms = state->hold_ms;
  Connectivity::Probe probe() {
    return [state = state](const std::string&, std::uint16_t) {
      ++state->calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(state->hold_ms.load()));
      return state->reachable.load();
    };
  }
};

TEST(Connectivity, ReachableHostChangesNothing) {
  auto channel = std::make_shared<RecordingChannel>();
  ScriptedProbe probe;
  probe.reachable = true;
  auto network = Connectivity::create(EventSink(channel), probe.probe(), 10ms);
  EXPECT_FALSE(network->report_network_failure("https://example.com/x"));
  EXPECT_FALSE(network->report_network_failure("ftp://example.com/x"));  // not probed
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_TRUE(network->is_online());
  EXPECT_TRUE(channel->lines().empty());
}

TEST(Connectivity, SimultaneousFailuresGiveOneOfflineEventAndOneProberThenRecoveryWakesAll) {
  auto channel = std::make_shared<RecordingChannel>();
  ScriptedProbe probe;
  probe.hold_ms = 50;  // both reports probe at the same time
  auto network = Connectivity::create(EventSink(channel), probe.probe(), 20ms);

  std::atomic<int> parked{0};
  std::thread first([&] { parked += network->report_network_failure("https://a.example:1/"); });
  std::thread second([&] { parked += network->report_network_failure("https://b.example:2/"); });
  first.join();
  second.join();
  EXPECT_EQ(parked.load(), 2);
  EXPECT_FALSE(network->is_online());
  EXPECT_EQ(channel->lines(), std::vector<std::string>{OFFLINE});
  ASSERT_TRUE(network->parked_target().has_value());

  // Already offline: answered at once, without a probe of its own.
  const int calls = probe.calls.load();
  probe.hold_ms = 0;
  EXPECT_TRUE(network->report_network_failure("https://c.example/"));
  std::this_thread::sleep_for(5ms);
  EXPECT_LE(probe.calls.load(), calls + 1);  // at most the prober's own probe

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back(
        [&] { woken += network->wait_until_online_blocking([] { return false; }); });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(woken.load(), 0);
  probe.reachable = true;
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(network->is_online());
  EXPECT_FALSE(network->parked_target().has_value());
  // Waiters are woken first; the event follows on the prober thread.
  for (int i = 0; i < 100 && channel->lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(channel->lines(), (std::vector<std::string>{OFFLINE, ONLINE}));
}

TEST(Connectivity, ProberPausesGrowFromFirstPauseAndStopCheckEndsTheWait) {
  auto channel = std::make_shared<RecordingChannel>();
  ScriptedProbe probe;
  auto network = Connectivity::create(EventSink(channel), probe.probe(), 10ms);
  ASSERT_TRUE(network->report_network_failure("http://127.0.0.1:9/"));
  // Probes at about 10, 30, 70, 150 ms after going offline: four within 200 ms.
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(probe.calls.load(), 1 + 3);
  EXPECT_LE(probe.calls.load(), 1 + 5);

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(network->wait_until_online_blocking([&] { return stop.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  stopper.join();
  network->mark_online();
  network->mark_online();  // idempotent
  EXPECT_EQ(channel->lines(), (std::vector<std::string>{OFFLINE, ONLINE}));
}

TEST(Connectivity, AsyncWaitEndsOnRecoveryOrOnItsStopCheck) {
  ScriptedProbe probe;
  auto network =
      Connectivity::create(EventSink(std::make_shared<RecordingChannel>()), probe.probe(), 10s);
  ASSERT_TRUE(network->report_network_failure("https://a.example/"));
  asio::io_context io;
  std::optional<bool> recovered;
  std::optional<bool> stopped;
  bool stop = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        recovered = co_await network->wait_until_online([] { return false; });
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        stopped = co_await network->wait_until_online([&] { return stop; });
      },
      asio::detached);
  io.run_for(250ms);
  EXPECT_FALSE(recovered || stopped);
  stop = true;
  io.run_for(250ms);
  EXPECT_EQ(stopped, false);
  network->mark_online();
  io.run_for(250ms);
  EXPECT_EQ(recovered, true);
}

TEST(ProbeEndpoint, AcceptingAndRefusingLoopbackPorts) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t open_port = ntohs(address.sin_port);
  EXPECT_TRUE(probe_endpoint("127.0.0.1", open_port));
  EXPECT_TRUE(probe_endpoint("localhost", open_port));
  ::close(listener);
  EXPECT_FALSE(probe_endpoint("127.0.0.1", open_port));  // now refused
  EXPECT_FALSE(probe_endpoint("no-such-host.invalid", 443));
}

}  // namespace
}  // namespace qvrn

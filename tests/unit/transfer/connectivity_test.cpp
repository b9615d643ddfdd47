/*
 * Checks how the network is judged online or offline and how that is announced. A reported failure
 * probes the failing host and then the hosts that answered recently; if none is reachable, one
 * offline event goes out and a prober thread keeps testing with growing pauses. The first success,
 * or a call to mark_online, wakes the waiters and sends the online event. Tests inject the probe,
 * and a hand-set clock where the age of answers matters, so only the last test opens sockets or
 * looks up names. The prober runs on a real thread, which is why many checks poll or allow a
 * margin.
 */
#include "transfer/connectivity.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/recording_channel.hpp"

namespace qvrn {
namespace {

using namespace std::chrono_literals;

using test::RecordingChannel;

// Events are compared as whole lines, so key order, spacing and the final newline all count.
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
    // How long each call blocks before it answers, which lets a test make probes overlap.
    std::atomic<int> hold_ms{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // Shorthands into the shared state. They must stay below state, because members are initialised
  // in the order of their declaration.
  std::atomic<bool>& reachable = state->reachable;
  std::atomic<int>& calls = state->calls;
  std::atomic<int>& hold_ms = state->hold_ms;
  Connectivity::Probe probe() {
    return [state = state](const std::string&, std::uint16_t) {
      // Counted on entry, while the answer is read after the hold, so a change of reachable during
      // the hold still takes effect.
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
  // False means the caller is not parked: the host answered the probe, so the failure is not
  // blamed on the network.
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

  // Each report adds 1 if it was told the network is down, so 2 means both callers were parked.
  std::atomic<int> parked{0};
  std::thread first([&] { parked += network->report_network_failure("https://a.example:1/"); });
  std::thread second([&] { parked += network->report_network_failure("https://b.example:2/"); });
  first.join();
  second.join();
  EXPECT_EQ(parked.load(), 2);
  EXPECT_FALSE(network->is_online());
  // Two failures, but only the first change to offline is announced.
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
    // A default stop token can never be triggered, so only recovery ends these waits.
    waiters.emplace_back([&] { woken += network->wait_until_online_blocking(std::stop_token()); });
  }
  std::this_thread::sleep_for(100ms);
  // The prober has been failing in the meantime, and a failed probe must not wake anyone.
  EXPECT_EQ(woken.load(), 0);
  // Nothing else is needed: the prober's next probe succeeds and brings the network back by
  // itself.
  probe.reachable = true;
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(network->is_online());
  EXPECT_FALSE(network->parked_target().has_value());
  // Waiters are woken first; the event follows on the prober thread.
  for (int i = 0; i < 100 && channel->lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(channel->lines(), (std::vector<std::string>{OFFLINE, ONLINE}));
}

TEST(Connectivity, ProberPausesGrowFromFirstPauseAndAStopEndsTheWait) {
  auto channel = std::make_shared<RecordingChannel>();
  ScriptedProbe probe;
  auto network = Connectivity::create(EventSink(channel), probe.probe(), 10ms);
  // Taken before the report, so the time measured from here is never shorter than the prober's
  // own.
  const auto offline = std::chrono::steady_clock::now();
  ASSERT_TRUE(network->report_network_failure("http://127.0.0.1:9/"));
  // The prober's probes are due 10, 30, 70, 150, 310 … ms after going offline (pauses
  // that double): never more than that by any time, however late a busy machine runs
  // them.
  const auto patience = offline + 5s;
  // One probe belongs to the report itself, the other three to the prober.
  while (probe.calls.load() < 1 + 3 && std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(1ms);
  // The count is read before the time. In the other order, a probe landing between the two reads
  // could exceed the number allowed for.
  const int calls = probe.calls.load();
  const auto elapsed = std::chrono::steady_clock::now() - offline;
  ASSERT_GE(calls, 1 + 3);
  int due = 0;
  // Counts the due times 10, 30, 70, 150 and so on that have passed. After 75 ms three are due, so
  // at most four calls are allowed, the report's own included.
  for (auto at = 10ms; at <= elapsed; at = 2 * at + 10ms) ++due;
  EXPECT_LE(calls, 1 + due);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // The network is still offline, so the wait can end only through the stop, and it answers false.
  EXPECT_FALSE(network->wait_until_online_blocking(stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  stopper.join();
  network->mark_online();
  network->mark_online();  // idempotent
  // Two calls to mark_online give one event, and it is already recorded when the call returns, so
  // no polling is needed.
  EXPECT_EQ(channel->lines(), (std::vector<std::string>{OFFLINE, ONLINE}));
}

TEST(Connectivity, AsyncWaitEndsOnRecoveryOrOnItsStop) {
  ScriptedProbe probe;
  // The first pause of 10 s keeps the prober quiet, so within this test only the stop and
  // mark_online can end a wait.
  auto network =
      Connectivity::create(EventSink(std::make_shared<RecordingChannel>()), probe.probe(), 10s);
  ASSERT_TRUE(network->report_network_failure("https://a.example/"));
  asio::io_context io;
  std::optional<bool> recovered;
  std::optional<bool> stopped;
  std::stop_source stop;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        recovered = co_await network->wait_until_online(std::stop_token());
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        stopped = co_await network->wait_until_online(stop.get_token());
      },
      asio::detached);
  io.run_for(250ms);
  // Tests whether either optional holds a value, that is, whether either wait has ended, whatever
  // it answered.
  EXPECT_FALSE(recovered || stopped);
  stop.request_stop();
  io.run_for(250ms);
  // An empty optional does not equal false, so this also proves that the wait has ended. The other
  // wait must go on, as the stop is not its own.
  EXPECT_EQ(stopped, false);
  network->mark_online();
  // The coroutine still waiting keeps io from running out of work; otherwise io would have stopped
  // and would need a restart first.
  io.run_for(250ms);
  EXPECT_EQ(recovered, true);
}

// A clock that stands where the test puts it.
class SetClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override { return now_.load(); }
  // Returns at once and leaves the time alone, so time passes only through set.
  bool sleep(std::chrono::nanoseconds, std::stop_token stop) const override {
    return !stop.stop_requested();
  }
  void set(std::chrono::nanoseconds t) { now_ = t; }

 private:
  // Atomic, because a test may set the clock while the prober thread is running.
  std::atomic<std::chrono::nanoseconds> now_{std::chrono::hours(1)};
};

// A probe that answers per endpoint and records what it was asked, in order.
struct EndpointProbe {
  struct State {
    // Guards both members below, which the prober thread and the test may use at the same time.
    std::mutex mutex;
    std::set<std::string> reachable;  // "host:port"
    std::vector<std::string> asked;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  Connectivity::Probe probe() {
    return [state = state](const std::string& host, std::uint16_t port) {
      const std::string endpoint = host + ":" + std::to_string(port);
      std::lock_guard lock(state->mutex);
      // Recorded before the lookup, so unreachable endpoints appear in the list too.
      state->asked.push_back(endpoint);
      return state->reachable.contains(endpoint);
    };
  }
  void set_reachable(std::set<std::string> endpoints) {
    std::lock_guard lock(state->mutex);
    state->reachable = std::move(endpoints);
  }
  std::vector<std::string> asked() {
    // Hands out a copy made under the lock, so later probes cannot change what a test is
    // comparing.
    std::lock_guard lock(state->mutex);
    return state->asked;
  }
};

// Each row lists earlier answers, what is reachable now, whether the report parks its caller, and
// the exact order of probes. The failing endpoint comes first, then the others from newest to
// oldest, ending at the first that answers. Answers are known by host and port, so another path on
// the failing endpoint adds no probe, but another port does.
TEST(Connectivity,
     TheNetworkIsDownOnlyWhenTheFailingHostAndEveryRecentlyAnsweringOneAreUnreachable) {
  const std::string failing = "https://dead.example/file";
  const struct {
    std::string name;
    std::vector<std::pair<std::string, int>> answered;  // URL, minutes before the failure
    std::set<std::string> reachable;
    bool parked;
    std::vector<std::string> asked;  // in order
  } cases[] = {
      {"nothing else known: the failing host decides", {}, {}, true, {"dead.example:443"}},
      {"nothing else known, and the failing host answers the probe",
       {},
       {"dead.example:443"},
       false,
       {"dead.example:443"}},
      {"the service answered a minute ago and still does",
       {{"http://api.example:8080/api/desktop/v1/uploads", 1}},
       {"api.example:8080"},
       false,
       {"dead.example:443", "api.example:8080"}},
      {"the service answered, but is gone too",
       {{"http://api.example:8080/api", 1}},
       {},
       true,
       {"dead.example:443", "api.example:8080"}},
      {"exactly ten minutes ago still counts",
       {{"http://api.example:8080/api", 10}},
       {"api.example:8080"},
       false,
       {"dead.example:443", "api.example:8080"}},
      {"an answer older than ten minutes is forgotten",
       {{"http://api.example:8080/api", 11}},
       {"api.example:8080"},
       true,
       {"dead.example:443"}},
      {"the failing host's own answers are not tested twice",
       {{"https://dead.example/other", 1}},
       {},
       true,
       {"dead.example:443"}},
      {"another port of the same host is another endpoint",
       {{"https://dead.example:8443/x", 1}},
       {"dead.example:8443"},
       false,
       {"dead.example:443", "dead.example:8443"}},
      {"the most recent answer is tested first; the first that answers ends the test",
       {{"https://a.example/", 5}, {"https://b.example/", 3}, {"https://c.example/", 2}},
       {"b.example:443"},
       false,
       {"dead.example:443", "c.example:443", "b.example:443"}},
      {"a URL that cannot be understood is no answer",
       {{"ftp://api.example/", 1}},
       {},
       true,
       {"dead.example:443"}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<SetClock>();
    EndpointProbe probe;
    probe.set_reachable(c.reachable);
    // With a first pause of an hour the prober adds nothing to the list, which then holds the
    // report's own probes alone.
    auto network = Connectivity::create(EventSink(std::make_shared<RecordingChannel>()),
                                        probe.probe(), 1h, clock);
    const auto failure_at = std::chrono::hours(2);
    for (const auto& [url, minutes] : c.answered) {
      // Places each answer before the failure at 2 h: 10 minutes gives 1:50, which still counts,
      // and 11 gives 1:49, which does not. Answers within a row are listed oldest first, so the
      // clock never runs backwards.
      clock->set(failure_at - std::chrono::minutes(minutes));
      network->note_answer(url);
    }
    clock->set(failure_at);
    EXPECT_EQ(network->report_network_failure(failing), c.parked) << c.name;
    EXPECT_EQ(probe.asked(), c.asked) << c.name;
    EXPECT_EQ(network->is_online(), !c.parked) << c.name;
    // Ends the outage a parked row began; for the other rows the network is online already.
    network->mark_online();
  }
}

TEST(Connectivity, OnlyTheMostRecentlyAnsweringEndpointsAreRemembered) {
  auto clock = std::make_shared<SetClock>();
  EndpointProbe probe;
  auto network = Connectivity::create(EventSink(std::make_shared<RecordingChannel>()),
                                      probe.probe(), 1h, clock);
  std::vector<std::string> expected{"dead.example:443"};
  // Notes one endpoint more than is remembered, so h0 has to go. With a limit of 3 it would note
  // h0 to h3, and the probes would be dead, h3, h2, h1.
  for (std::size_t i = 0; i <= REMEMBERED_ENDPOINTS; ++i) {
    // Distinct times make the order certain. The whole span has to stay within the ten minutes for
    // which an answer counts.
    clock->set(clock->now() + 1s);
    network->note_answer("https://h" + std::to_string(i) + ".example/");
  }
  for (std::size_t i = REMEMBERED_ENDPOINTS; i >= 1; --i)
    expected.push_back("h" + std::to_string(i) + ".example:443");
  probe.set_reachable({"h0.example:443"});  // the oldest, dropped
  // Would be false if h0 were still remembered, since it is the one endpoint that answers.
  EXPECT_TRUE(network->report_network_failure("https://dead.example/"));
  EXPECT_EQ(probe.asked(), expected);
  network->mark_online();
}

TEST(Connectivity, TheProberTestsTheKnownHostsTooAndALongOutageForgetsNone) {
  auto channel = std::make_shared<RecordingChannel>();
  auto clock = std::make_shared<SetClock>();
  EndpointProbe probe;
  auto network = Connectivity::create(EventSink(channel), probe.probe(), 10ms, clock);
  network->note_answer("http://127.0.0.1:4000/api");
  ASSERT_TRUE(network->report_network_failure("http://127.0.0.1:5000/file"));
  // The targets are fixed on going offline: the failing endpoint first, then the one that had
  // answered.
  EXPECT_EQ(network->prober_targets(),
            (std::vector<HostPort>{{"127.0.0.1", 5000}, {"127.0.0.1", 4000}}));

  // The outage outlasts the memory of answers; then the service comes back, the dead host
  // does not. The service brings the network back, and stays known as live.
  clock->set(clock->now() + 30min);
  // The prober is already running, so one of its next probes finds the service without any call
  // from the test.
  probe.set_reachable({"127.0.0.1:4000"});
  for (int i = 0; i < 500 && !network->is_online(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(network->is_online());
  // Targets belong to an outage and are dropped when it ends.
  EXPECT_TRUE(network->prober_targets().empty());
  for (int i = 0; i < 100 && channel->lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(channel->lines(), (std::vector<std::string>{OFFLINE, ONLINE}));

  // The dead host's next failure is its own.
  EXPECT_FALSE(network->report_network_failure("http://127.0.0.1:5000/file"));
  // This needs the prober's success to count as a fresh answer. The one noted at the start is over
  // ten minutes old by now, and without a newer one the dead host alone would take the network
  // down.
  EXPECT_TRUE(network->is_online());
}

TEST(ProbeEndpoint, AcceptingAndRefusingLoopbackPorts) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero, so the system picks a free one at bind; getsockname below tells which.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nobody calls accept. The system completes connections into the backlog by itself, which is
  // enough for a probe to succeed.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t open_port = ntohs(address.sin_port);
  EXPECT_TRUE(probe_endpoint("127.0.0.1", open_port));
  // The listener is IPv4 only, so where localhost also resolves to ::1 the probe has to reach the
  // IPv4 address as well.
  EXPECT_TRUE(probe_endpoint("localhost", open_port));
  ::close(listener);
  EXPECT_FALSE(probe_endpoint("127.0.0.1", open_port));  // now refused
  // The .invalid domain is reserved and never resolves; a failed lookup counts as unreachable.
  EXPECT_FALSE(probe_endpoint("no-such-host.invalid", 443));
}

}  // namespace
}  // namespace qvrn

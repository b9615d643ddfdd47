// The process-wide notion of whether the network is reachable.
//
// Every HTTP answer the agent gets is noted with its endpoint (note_answer). A transfer
// that hits a transport failure reports it with its URL. If neither that URL's endpoint nor
// any endpoint that answered in the last ten minutes can be reached, the network counts as
// offline: clients get {"online":false}, every transfer parks in one of the waits, and one
// "network-prober" thread re-tests those endpoints after 0.5, 1, 2, 4, 5, 5, … seconds
// until one of them answers; then the network is online again, clients get
// {"online":true} and every waiter is released at once. When only the failing endpoint is
// unreachable, the network is fine and the failure stays the transfer's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "protocol/event_sink.hpp"
#include "transfer/answered_hosts.hpp"
#include "transfer/clock.hpp"

namespace qvrn {

inline constexpr std::chrono::seconds PROBE_CONNECT_TIMEOUT{3};
inline constexpr std::chrono::milliseconds FIRST_PROBER_PAUSE{500};
inline constexpr std::chrono::seconds LONGEST_PROBER_PAUSE{5};
// How often a coroutine parked by wait_until_online looks whether the network is back.
inline constexpr std::chrono::milliseconds ONLINE_WAIT_SLICE{100};

// The host and port a URL connects to, or nullopt for a URL that cannot be understood
// (scheme other than http/https, empty host, bad port).
std::optional<HostPort> url_host_port(std::string_view url);

// Resolves host:port with the system resolver and tries each address in turn with a 3 s
// connect time-out; true when one accepts (the connection is closed at once, nothing sent).
bool probe_endpoint(const std::string& host, std::uint16_t port);

class Connectivity : public std::enable_shared_from_this<Connectivity> {
 public:
  using Probe = std::function<bool(const std::string& host, std::uint16_t port)>;

  static std::shared_ptr<Connectivity> create(
      EventSink events, Probe probe = probe_endpoint,
      std::chrono::nanoseconds first_pause = FIRST_PROBER_PAUSE,
      std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

  bool is_online() const;

  // An HTTP answer (any status) came from `url`'s endpoint. Cheap (no I/O, one short
  // lock); a URL that cannot be understood is ignored. Does not bring an offline network
  // back: only the prober does that.
  void note_answer(std::string_view url);
  // note_answer as a function for an HttpClient's answer observer; it holds the record
  // weakly.
  std::function<void(std::string_view url)> answer_recorder();

  // Blocking (up to 3 s per resolved address of each endpoint tested: the failing one,
  // then those that answered lately, stopping at the first that can be reached). True:
  // the network now counts as offline and the caller must wait before trying again.
  // False: the network is fine (or the URL was not understood) and the failure is the
  // caller's to handle.
  bool report_network_failure(std::string_view url);

  // True once online; false as soon as `stop` is requested, which wakes the waiter at once
  // from any thread. The blocking form is released by mark_online at once, the coroutine
  // within ONLINE_WAIT_SLICE.
  asio::awaitable<bool> wait_until_online(std::stop_token stop);
  bool wait_until_online_blocking(const std::stop_token& stop);

  // Marks the network reachable again and wakes every waiter. Idempotent.
  void mark_online();

  // The endpoint whose failure took the network offline (present exactly while offline).
  std::optional<HostPort> parked_target() const;
  // What the prober tests while offline: the parked target, then the endpoints that had
  // answered lately when the network went down. Empty while online.
  std::vector<HostPort> prober_targets() const;

 private:
  Connectivity(EventSink events, Probe probe, std::chrono::nanoseconds first_pause,
               std::shared_ptr<const Clock> clock);
  void run_prober();

  EventSink events_;
  Probe probe_;
  std::chrono::nanoseconds first_pause_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any back_online_;
  bool online_ = true;
  std::optional<HostPort> parked_;
  // Tested with parked_ while offline. They keep their place however long the outage lasts:
  // the one that answers first is noted as answering again.
  std::vector<HostPort> also_live_;
  AnsweredHosts answered_;
};

}  // namespace qvrn

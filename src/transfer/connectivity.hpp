// The process-wide notion of whether the network is reachable.
//
// A transfer that hits a transport failure reports it with its URL. If that URL's host
// cannot be reached, the network counts as offline: clients get {"online":false}, every
// transfer parks in one of the waits, and one "network-prober" thread re-tests the host
// after 0.5, 1, 2, 4, 5, 5, … seconds until it answers; then the network is online again,
// clients get {"online":true} and every waiter is released at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "protocol/event_sink.hpp"

namespace qvrn {

inline constexpr std::chrono::seconds PROBE_CONNECT_TIMEOUT{3};
inline constexpr std::chrono::milliseconds FIRST_PROBER_PAUSE{500};
inline constexpr std::chrono::seconds LONGEST_PROBER_PAUSE{5};
inline constexpr std::chrono::milliseconds ONLINE_WAIT_SLICE{100};

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// The host and port a URL connects to, or nullopt for a URL that cannot be understood
// (scheme other than http/https, empty host, bad port).
std::optional<HostPort> url_host_port(std::string_view url);

// Resolves host:port with the system resolver and tries each address in turn with a 3 s
// connect time-out; true when one accepts (the connection is closed at once, nothing sent).
bool probe_endpoint(const std::string& host, std::uint16_t port);

class Connectivity : public std::enable_shared_from_this<Connectivity> {
 public:
  using Probe = std::function<bool(const std::string& host, std::uint16_t port)>;
  using StopCheck = std::function<bool()>;

  static std::shared_ptr<Connectivity> create(
      EventSink events, Probe probe = probe_endpoint,
      std::chrono::nanoseconds first_pause = FIRST_PROBER_PAUSE);

  bool is_online() const;

  // Blocking (up to 3 s per resolved address). True: the network now counts as offline
  // and the caller must wait before trying again. False: the network is fine (or the URL
  // was not understood) and the failure is the caller's to handle.
  bool report_network_failure(std::string_view url);

  // True once online; false as soon as stop() returns true (checked every 100 ms).
  asio::awaitable<bool> wait_until_online(StopCheck stop);
  bool wait_until_online_blocking(const StopCheck& stop);

  // Marks the network reachable again and wakes every waiter. Idempotent.
  void mark_online();

  // The endpoint whose failure took the network offline (present exactly while offline).
  std::optional<HostPort> parked_target() const;

 private:
  Connectivity(EventSink events, Probe probe, std::chrono::nanoseconds first_pause);
  void run_prober();

  EventSink events_;
  Probe probe_;
  std::chrono::nanoseconds first_pause_;
  mutable std::mutex mutex_;
  std::condition_variable back_online_;
  bool online_ = true;
  std::optional<HostPort> parked_;
};

}  // namespace qvrn

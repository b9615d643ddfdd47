/*
 * Decides whether a transport failure means that the whole network is down, and holds transfers
 * back while it is. A failure report probes the failing endpoint and those that answered lately;
 * if none accepts, the state turns offline and a detached thread probes the same list until one
 * does. mark_online then flips the state back and wakes the waiters. The state is shared under
 * mutex_, while probes, events and log lines run outside it, since a probe can take seconds.
 * Blocking waiters sleep on the condition variable; coroutines look again after each timer slice.
 */
#include "transfer/connectivity.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "platform/process.hpp"
#include "text/decimal.hpp"

namespace qvrn {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One leading plus is dropped, so "+8080" is read as "8080". The limit 65535 is the largest value
// the narrowing cast can hold.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto port = parse_decimal(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// One TCP connect with a time-out; true when it is accepted.
bool connect_within(const addrinfo& address, std::chrono::milliseconds timeout) {
  // The socket is non-blocking so that connect returns at once with EINPROGRESS and poll can bound
  // the wait.
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          address.ai_protocol);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd watch{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The time left is worked out anew from a fixed deadline, so a signal that interrupts poll
      // cannot stretch the time-out. Less than a millisecond left rounds down to 0 and ends the
      // wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int rc = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 1) {
        // A refused connection wakes poll as well; only SO_ERROR being 0 tells that the connect
        // succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

std::optional<HostPort> url_host_port(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, scheme_end));
  std::uint16_t port;
  if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user information, so one inside a password does not cut the host short.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  // An IPv6 literal holds colons of its own, so its port is looked for only after the bracket:
  // "[::1]:8080" gives host "::1", without brackets as the resolver takes it, and port 8080.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      auto parsed = parse_port(after.substr(1));
      if (!parsed) return std::nullopt;
      port = *parsed;
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto parsed = parse_port(authority.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
  } else {
    host = authority;
  }
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), port};
}

bool probe_endpoint(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  // A name that does not resolve counts as unreachable. The port goes in as text so that the
  // resolver fills it into each address.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) {
    return false;
  }
  bool reachable = false;
  for (const addrinfo* a = results; a != nullptr && !reachable; a = a->ai_next) {
    reachable = connect_within(*a, PROBE_CONNECT_TIMEOUT);
  }
  ::freeaddrinfo(results);
  return reachable;
}

std::shared_ptr<Connectivity> Connectivity::create(EventSink events, Probe probe,
                                                   std::chrono::nanoseconds first_pause,
                                                   std::shared_ptr<const Clock> clock) {
  // The constructor is private, which rules out make_shared. Instances have to be owned by a
  // shared_ptr because shared_from_this and weak_from_this are used on them.
  return std::shared_ptr<Connectivity>(
      new Connectivity(std::move(events), std::move(probe), first_pause, std::move(clock)));
}

Connectivity::Connectivity(EventSink events, Probe probe, std::chrono::nanoseconds first_pause,
                           std::shared_ptr<const Clock> clock)
    : events_(std::move(events)),
      probe_(std::move(probe)),
      first_pause_(first_pause),
      clock_(std::move(clock)) {}

bool Connectivity::is_online() const {
  std::lock_guard lock(mutex_);
  return online_;
}

std::optional<HostPort> Connectivity::parked_target() const {
  std::lock_guard lock(mutex_);
  return parked_;
}

std::vector<HostPort> Connectivity::prober_targets() const {
  std::lock_guard lock(mutex_);
  if (!parked_) return {};
  // The parked target comes first; run_prober relies on index 0 being that one.
  std::vector<HostPort> targets{*parked_};
  targets.insert(targets.end(), also_live_.begin(), also_live_.end());
  return targets;
}

void Connectivity::note_answer(std::string_view url) {
  auto endpoint = url_host_port(url);
  if (!endpoint) return;
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  answered_.note(*endpoint, now);
}

std::function<void(std::string_view url)> Connectivity::answer_recorder() {
  return [weak = weak_from_this()](std::string_view url) {
    if (auto self = weak.lock()) self->note_answer(url);
  };
}

bool Connectivity::report_network_failure(std::string_view url) {
  // Once offline, further failures return at once without probing again.
  if (!is_online()) return true;
  auto target = url_host_port(url);
  if (!target) return false;
  std::vector<HostPort> tested;
  {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    // The list must begin with the target itself: the probe loop tests it first, and its first
    // entry is skipped when also_live_ is filled.
    tested = endpoints_to_test(*target, answered_, now);
  }
  // Without the lock: each test may take seconds. The first endpoint that can be reached
  // shows that the network works, whatever happened to this one.
  for (const HostPort& endpoint : tested) {
    if (probe_(endpoint.host, endpoint.port)) return false;
  }
  {
    std::lock_guard lock(mutex_);
    // Another thread may have reached the same verdict while this one was probing. The first to
    // take the lock makes the switch, emits the event and starts the prober; the others just wait.
    if (!online_) return true;
    online_ = false;
    parked_ = *target;
    also_live_.assign(tested.begin() + 1, tested.end());
  }
  log_line("network unreachable (" + target->host + ":" + std::to_string(target->port) +
           "): transfers parked until it is back");
  // Emitted before the prober thread starts, so that the prober's online event cannot overtake it.
  events_.emit("networkState", {{"online", false}});
  // Without a prober nothing here would end the outage and parked transfers would stay parked. A
  // failed thread start therefore undoes the switch and leaves the failure to the caller.
  try {
    // The captured shared_ptr keeps this object alive for as long as the detached thread runs.
    std::thread([self = shared_from_this()] {
      set_thread_name("network-prober");
      run_as_background_thread();
      self->run_prober();
    }).detach();
  } catch (const std::exception& e) {
    log_line(std::string("cannot start the network prober: ") + e.what());
    mark_online();
    return false;
  }
  return true;
}

void Connectivity::run_prober() {
  std::chrono::nanoseconds pause = first_pause_;
  while (true) {
    // sleep_for resumes after signals for the remaining time.
    std::this_thread::sleep_for(pause);
    const std::vector<HostPort> targets = prober_targets();
    // No targets means that mark_online was called from elsewhere during the pause, so the work is
    // done.
    if (targets.empty()) return;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!probe_(targets[i].host, targets[i].port)) continue;
      // An endpoint that had answered before the outage and accepts connections again is
      // live again, however long the outage lasted.
      if (i > 0) {
        const auto now = clock_->now();
        std::lock_guard lock(mutex_);
        answered_.note(targets[i], now);
      }
      mark_online();
      return;
    }
    // A pause of 4 s doubles to 8 s and is cut to 5 s, where it stays.
    pause = std::min<std::chrono::nanoseconds>(pause * 2, LONGEST_PROBER_PAUSE);
  }
}

void Connectivity::mark_online() {
  {
    std::lock_guard lock(mutex_);
    // Returning here gives one event per outage, even when several callers get this far.
    if (online_) return;
    online_ = true;
    parked_.reset();
    also_live_.clear();
  }
  // online_ was changed under the mutex that the blocking waiters check it with, so notifying
  // after the unlock loses no wake-up.
  back_online_.notify_all();
  log_line("network reachable again: transfers continue");
  events_.emit("networkState", {{"online", true}});
}

asio::awaitable<bool> Connectivity::wait_until_online(std::stop_token stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto timer = std::make_shared<asio::steady_timer>(executor);
  // A stop may come from any thread; the timer is touched on its own executor only.
  const std::stop_callback wake(stop, [executor, weak = std::weak_ptr(timer)] {
    // The timer is held weakly because this handler may run after the coroutine has finished and
    // released it.
    asio::post(executor, [weak] {
      if (const auto held = weak.lock()) held->cancel();
    });
  });
  while (true) {
    // Being online is checked before the stop, so a waiter gets true when both hold.
    if (is_online()) co_return true;
    if (stop.stop_requested()) co_return false;
    timer->expires_after(ONLINE_WAIT_SLICE);
    std::error_code ignored;
    // A cancelled wait ends with an error code, which is dropped instead of thrown; the checks at
    // the top of the loop find out why it woke.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

bool Connectivity::wait_until_online_blocking(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // The wait returns the predicate's last value, so a stop yields false only if the network is
  // still offline.
  return back_online_.wait(lock, stop, [this] { return online_; });
}

}  // namespace qvrn

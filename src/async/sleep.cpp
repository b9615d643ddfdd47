/*
 * A notification cancels the timer, so one wait covers both endings; the flag, not the wait's
 * discarded error, tells which of them came.
 */
#include "async/sleep.hpp"

#include <asio/this_coro.hpp>

namespace qvrn {

asio::awaitable<bool> sleep_or_notify(std::chrono::nanoseconds duration, Notifier& wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  bool notified = false;
  auto subscription = wake.subscribe([&] {
    notified = true;
    timer.cancel();
  });
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return !notified;
}

}  // namespace qvrn

// Wake-ups for coroutines on one io_context, which Asio lacks as a primitive.
//
// Not thread-safe: every member is called on the io_context's thread.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qvrn {

// Wakes every coroutine waiting in wait(). A wake-up that comes while nobody waits is not
// remembered: callers check their condition, then wait, and loop (on one thread, nothing
// can slip in between).
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

  void notify_all() { timer_.cancel(); }

  // Returns at the next notify_all(), or when the waiting coroutine is cancelled.
  asio::awaitable<void> wait() {
    std::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  asio::steady_timer timer_;
};

// A one-shot signal: once set it stays set, and wait() returns at once from then on.
class OneShot {
 public:
  explicit OneShot(const asio::any_io_executor& executor) : notifier_(executor) {}

  void set() {
    set_ = true;
    notifier_.notify_all();
  }
  bool is_set() const { return set_; }

  asio::awaitable<void> wait() {
    while (!set_) co_await notifier_.wait();
  }

 private:
  Notifier notifier_;
  bool set_ = false;
};

}  // namespace qvrn

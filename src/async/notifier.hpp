// Wake-ups for coroutines on one io_context, which Asio lacks as a primitive.
//
// Not thread-safe: every member is called on the io_context's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qvrn {

// Wakes every coroutine waiting in wait(). A wake-up that comes while nobody waits is not
// remembered: callers check their condition, then wait, and loop (on one thread, nothing
// can slip in between).
class Notifier {
  struct Callbacks {
    std::map<std::uint64_t, std::function<void()>> map;
    std::uint64_t next_id = 0;
  };

 public:
  explicit Notifier(const asio::any_io_executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()),
        callbacks_(std::make_shared<Callbacks>()) {}

  // Wakes the waiters, then runs every subscribed callback once.
  void notify_all() {
    timer_.cancel();
    const auto current = callbacks_->map;  // a callback may unsubscribe
    for (const auto& [id, callback] : current) {
      if (callbacks_->map.contains(id)) callback();
    }
  }

  // Returns at the next notify_all(), or when the waiting coroutine is cancelled.
  asio::awaitable<void> wait() {
    std::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  // While the returned handle lives, `callback` runs at every notify_all(). For waits that
  // are not a plain wait() (a timer, a queue) but must still end at a notification.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : callbacks_(std::move(other.callbacks_)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      cancel();
      callbacks_ = std::move(other.callbacks_);
      id_ = other.id_;
      return *this;
    }
    ~Subscription() { cancel(); }
    void cancel() {
      if (auto callbacks = callbacks_.lock()) callbacks->map.erase(id_);
      callbacks_.reset();
    }

   private:
    friend class Notifier;
    std::weak_ptr<Callbacks> callbacks_;
    std::uint64_t id_ = 0;
  };

  Subscription subscribe(std::function<void()> callback) {
    Subscription subscription;
    subscription.id_ = ++callbacks_->next_id;
    callbacks_->map.emplace(subscription.id_, std::move(callback));
    subscription.callbacks_ = callbacks_;
    return subscription;
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<Callbacks> callbacks_;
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

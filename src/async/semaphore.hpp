// A counting semaphore and a mutex for coroutines on one io_context, fair (waiters are
// served in order of their rank, then of arrival), with owned permits that give
// themselves back.
//
// Not thread-safe: every member, and every permit's release, runs on the io_context's
// thread. The semaphore must be held by a shared_ptr (permits keep it alive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/notifier.hpp"

namespace qvrn {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  // One permit; given back when the permit is destroyed or release() is called.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      owner_ = std::move(other.owner_);
      return *this;
    }
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<AsyncSemaphore> owner_;
  };

  static std::shared_ptr<AsyncSemaphore> create(const asio::any_io_executor& executor,
                                                std::size_t permits);

  // A permit if one is free and nobody queues ahead.
  std::optional<Permit> try_acquire();
  // Waits in line for a permit.
  asio::awaitable<Permit> acquire();
  // Waits in line for a permit, or until `wake` is notified, whichever comes first;
  // nullopt when the notification came first (the place in line is given up). A waiter
  // goes ahead of every waiter of a higher `rank`, and behind those of its own or lower.
  asio::awaitable<std::optional<Permit>> acquire_or_notify(Notifier& wake, std::uint64_t rank = 0);

  std::size_t available() const { return available_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  AsyncSemaphore(const asio::any_io_executor& executor, std::size_t permits)
      : executor_(executor), available_(permits) {}

  // Completes with true when a permit was handed over, false when withdrawn.
  asio::awaitable<bool> queue(std::uint64_t id, std::uint64_t rank);
  void withdraw(std::uint64_t id);
  void give_back();

  struct Waiter {
    std::uint64_t id;
    std::uint64_t rank;
    std::move_only_function<void(bool)> complete;
  };
  asio::any_io_executor executor_;
  std::size_t available_;
  std::deque<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

// One holder at a time; waiters take it in arrival order.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;

  explicit AsyncMutex(const asio::any_io_executor& executor)
      : semaphore_(AsyncSemaphore::create(executor, 1)) {}

  asio::awaitable<Guard> lock() { return semaphore_->acquire(); }
  bool is_locked() const { return semaphore_->available() == 0; }
  std::size_t waiting() const { return semaphore_->waiting(); }

 private:
  std::shared_ptr<AsyncSemaphore> semaphore_;
};

}  // namespace qvrn

/*
 * Hands out a count of permits to coroutines and keeps those that find none free in a list ordered
 * by rank. A queued waiter is completed with true when give_back passes it a released permit, or
 * with false when withdraw takes it out. An unreleased Permit holds a shared_ptr to its semaphore,
 * which keeps the semaphore alive. Nothing here locks, so calls must not run at the same time.
 */
#include "async/semaphore.hpp"

#include <algorithm>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qvrn {

void AsyncSemaphore::Permit::release() {
  // owner_ is emptied first, so a second release() gives nothing back.
  if (auto owner = std::exchange(owner_, nullptr)) owner->give_back();
}

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(const asio::any_io_executor& executor,
                                                       std::size_t permits) {
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(executor, permits));
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  if (!waiters_.empty() || available_ == 0) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  auto self = shared_from_this();
  co_await queue(++next_id_, 0);  // only a withdraw gives false, and nobody withdraws this one
  // available_ stays as it is: give_back handed the permit over without raising the count.
  co_return Permit(std::move(self));
}

asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_or_notify(
    Notifier& wake, std::uint64_t rank) {
  if (auto permit = try_acquire()) co_return std::move(permit);
  auto self = shared_from_this();
  const std::uint64_t id = ++next_id_;
  auto subscription = wake.subscribe([self, id] { self->withdraw(id); });
  if (!co_await queue(id, rank)) co_return std::nullopt;
  co_return Permit(std::move(self));
}

asio::awaitable<bool> AsyncSemaphore::queue(std::uint64_t id, std::uint64_t rank) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, id, rank](auto handler) {
        auto executor = asio::get_associated_executor(handler, executor_);
        // Behind every waiter of this rank or a lower one.
        auto place = std::ranges::find_if(waiters_, [&](const Waiter& w) { return w.rank > rank; });
        // With ranks 0, 1, 3 waiting, a new 1 goes between the 1 and the 3.
        waiters_.insert(
            place, Waiter{id, rank, [handler = std::move(handler), executor](bool granted) mutable {
                            // Posted, so the waiter does not resume inside the release or
                            // notification that completed it.
                            asio::post(executor, [handler = std::move(handler), granted]() mutable {
                              std::move(handler)(granted);
                            });
                          }});
      },
      asio::use_awaitable);
}

void AsyncSemaphore::withdraw(std::uint64_t id) {
  auto it = std::ranges::find(waiters_, id, &Waiter::id);
  if (it == waiters_.end()) return;  // already served
  // Moved out first, since erase destroys the Waiter that holds it.
  auto complete = std::move(it->complete);
  waiters_.erase(it);
  complete(false);
}

void AsyncSemaphore::give_back() {
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  // The permit passes straight to the first in line, so nobody can overtake it.
  auto complete = std::move(waiters_.front().complete);
  waiters_.pop_front();
  complete(true);
}

}  // namespace qvrn

// A set of coroutines started together and collected as they end.
//
// Not thread-safe: every member is called on the io_context's thread.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "async/notifier.hpp"

namespace qvrn {

// Starts `task` on `executor` after the current handler has returned, never inline:
// whatever the caller does before its next suspension (answering a request, say) comes
// before the task's first step. A plain co_spawn from the io thread would run the task's
// first steps at once.
template <class Task>
void spawn_later(const asio::any_io_executor& executor, Task task) {
  asio::post(executor, [executor, task = std::move(task)]() mutable {
    asio::co_spawn(executor, std::move(task), asio::detached);
  });
}

template <class T>
class TaskSet {
 public:
  // A task's value, or the text of the exception that ended it abnormally.
  using Result = std::expected<T, std::string>;

  explicit TaskSet(const asio::any_io_executor& executor)
      : executor_(executor), state_(std::make_shared<State>(executor)) {}

  // Adds `task` to the set; it starts as spawn_later says.
  void spawn(asio::awaitable<T> task) {
    ++state_->running;
    spawn_later(executor_,
                [state = state_, task = std::move(task)]() mutable -> asio::awaitable<void> {
                  std::optional<Result> result;
                  try {
                    result.emplace(co_await std::move(task));
                  } catch (const std::exception& e) {
                    result.emplace(std::unexpected(std::string(e.what())));
                  } catch (...) {
                    result.emplace(std::unexpected(std::string("unknown exception")));
                  }
                  state->finished.push_back(std::move(*result));
                  --state->running;
                  state->wake.notify_all();
                });
  }

  // Tasks spawned and not yet ended.
  std::size_t running() const { return state_->running; }

  // The results of the tasks that have ended since the last collection, without waiting.
  std::vector<Result> take_finished() {
    std::vector<Result> out(std::make_move_iterator(state_->finished.begin()),
                            std::make_move_iterator(state_->finished.end()));
    state_->finished.clear();
    return out;
  }

  // The next result, waiting for a task to end if needed; nullopt when none is left.
  asio::awaitable<std::optional<Result>> next() {
    auto state = state_;
    while (state->finished.empty()) {
      if (state->running == 0) co_return std::nullopt;
      co_await state->wake.wait();
    }
    Result result = std::move(state->finished.front());
    state->finished.pop_front();
    co_return result;
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : wake(executor) {}
    std::deque<Result> finished;
    std::size_t running = 0;
    Notifier wake;
  };
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace qvrn

// Running blocking work off the io thread.
//
// run_blocking(f) runs f on one of blocking_threads() (a waiting thread, else a new one)
// and resumes the awaiting coroutine on its executor with f's result. The work is never
// capped by a pool size, so many blocking calls in flight never queue behind each other.
// An exception from f, or a thread that cannot start, comes back as the error text (the
// task ended abnormally). If the process exits first, the thread is simply abandoned.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/blocking_threads.hpp"

namespace qvrn {

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, std::string>> run_blocking(F work) {
  using Outcome = std::expected<R, std::string>;
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [executor](auto handler, F work) {
        using Handler = decltype(handler);
        struct Task {
          Handler handler;
          F work;
        };
        auto task = std::make_shared<Task>(Task{std::move(handler), std::move(work)});
        auto finish = [executor](std::shared_ptr<Task> task, Outcome outcome) {
          asio::post(executor, [task = std::move(task), outcome = std::move(outcome)]() mutable {
            std::move(task->handler)(std::move(outcome));
          });
        };
        try {
          blocking_threads().run([task, finish]() mutable {
            std::optional<Outcome> outcome;
            try {
              outcome.emplace(task->work());
            } catch (const std::exception& e) {
              outcome.emplace(std::unexpected(std::string("task failed: ") + e.what()));
            } catch (...) {
              outcome.emplace(std::unexpected(std::string("task failed")));
            }
            finish(std::move(task), std::move(*outcome));
          });
        } catch (const std::exception& e) {
          finish(std::move(task),
                 std::unexpected(std::string("cannot start a thread: ") + e.what()));
        }
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace qvrn

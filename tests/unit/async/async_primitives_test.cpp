// The async primitives on one io_context: fairness, hand-over, wake-ups and start order.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "async/semaphore.hpp"
#include "async/sleep.hpp"
#include "async/task_set.hpp"

namespace qvrn {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrderAndPermitsComeBack) {
  asio::io_context io;
  auto semaphore = AsyncSemaphore::create(io.get_executor(), 2);
  std::vector<std::string> starts;
  int inside = 0;
  int most = 0;
  auto user = [&](std::string name, std::chrono::milliseconds d) -> asio::awaitable<void> {
    auto permit = co_await semaphore->acquire();
    starts.push_back(name);
    most = std::max(most, ++inside);
    co_await pause_for(d);
    --inside;
  };
  // b holds its permit longest; c and d still start in arrival order as permits return.
  asio::co_spawn(io, user("a", 5ms), asio::detached);
  asio::co_spawn(io, user("b", 50ms), asio::detached);
  asio::co_spawn(io, user("c", 1ms), asio::detached);
  asio::co_spawn(io, user("d", 1ms), asio::detached);
  io.run();
  EXPECT_EQ(starts, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(most, 2);
  EXPECT_EQ(semaphore->available(), 2u);
  EXPECT_EQ(semaphore->waiting(), 0u);
}

TEST(AsyncSemaphore, WaitersOfALowerRankGoFirstThenByArrival) {
  asio::io_context io;
  auto semaphore = AsyncSemaphore::create(io.get_executor(), 1);
  Notifier never(io.get_executor());
  std::vector<std::string> starts;
  auto user = [&](std::string name, std::uint64_t rank) -> asio::awaitable<void> {
    auto permit = co_await semaphore->acquire_or_notify(never, rank);
    starts.push_back(name);
    co_await pause_for(1ms);
  };
  // "first" takes the only permit; the rest queue in the order spawned and are served by
  // rank: both of rank 1 (in arrival order), then rank 2, then rank 5.
  asio::co_spawn(io, user("first", 9), asio::detached);
  asio::co_spawn(io, user("r5", 5), asio::detached);
  asio::co_spawn(io, user("r2", 2), asio::detached);
  asio::co_spawn(io, user("r1-a", 1), asio::detached);
  asio::co_spawn(io, user("r1-b", 1), asio::detached);
  io.run();
  EXPECT_EQ(starts, (std::vector<std::string>{"first", "r1-a", "r1-b", "r2", "r5"}));
  EXPECT_EQ(semaphore->available(), 1u);
}

TEST(AsyncSemaphore, ANotificationEndsTheWaitAndGivesUpThePlaceInLine) {
  asio::io_context io;
  auto semaphore = AsyncSemaphore::create(io.get_executor(), 1);
  Notifier stop(io.get_executor());
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await semaphore->acquire();
        co_await pause_for(20ms);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto permit = co_await semaphore->acquire_or_notify(stop);
        seen.push_back(permit ? "permit" : "notified");
        EXPECT_EQ(semaphore->waiting(), 0u);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await pause_for(5ms);
        stop.notify_all();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, std::vector<std::string>{"notified"});
  // The withdrawn waiter never took the permit that came back later.
  EXPECT_EQ(semaphore->available(), 1u);
  ASSERT_TRUE(semaphore->try_acquire().has_value());
}

TEST(AsyncMutex, OneHolderAtATimeAcrossSuspensions) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  int inside = 0;
  int most = 0;
  std::vector<int> order;
  auto user = [&](int id) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    most = std::max(most, ++inside);
    order.push_back(id);
    co_await pause_for(2ms);
    --inside;
  };
  for (int id = 0; id < 5; ++id) asio::co_spawn(io, user(id), asio::detached);
  io.run();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(SleepOrNotify, SleepsOutOrEndsAtTheNotification) {
  asio::io_context io;
  Notifier wake(io.get_executor());
  std::vector<bool> slept;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        slept.push_back(co_await sleep_or_notify(5ms, wake));
        slept.push_back(co_await sleep_or_notify(1h, wake));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await pause_for(30ms);
        wake.notify_all();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(slept, (std::vector<bool>{true, false}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(TaskSet, TasksStartAfterTheSpawnerAndAreCollectedAsTheyEnd) {
  asio::io_context io;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TaskSet<int> tasks(co_await asio::this_coro::executor);
        auto task = [&](int value, std::chrono::milliseconds d) -> asio::awaitable<int> {
          order.push_back("start " + std::to_string(value));
          co_await pause_for(d);
          if (value == 3) throw std::runtime_error("broken");
          co_return value;
        };
        tasks.spawn(task(1, 20ms));
        tasks.spawn(task(2, 1ms));
        tasks.spawn(task(3, 5ms));
        order.push_back("spawned");  // before any task's first step
        EXPECT_TRUE(tasks.take_finished().empty());
        EXPECT_EQ(tasks.running(), 3u);
        std::vector<std::string> results;
        while (auto result = co_await tasks.next()) {
          results.push_back(*result ? std::to_string(**result) : "failed: " + result->error());
        }
        EXPECT_EQ(results, (std::vector<std::string>{"2", "failed: broken", "1"}));
        EXPECT_EQ(tasks.running(), 0u);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"spawned", "start 1", "start 2", "start 3"}));
}

}  // namespace
}  // namespace qvrn

// The threads of blocking work: never capped, reused while they linger, gone when idle,
// and run_blocking's results and failures carried back to the coroutine.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "async/blocking.hpp"
#include "async/blocking_threads.hpp"

namespace qvrn {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or `patience` has passed; its last answer.
template <class Done>
bool comes_true(Done done, std::chrono::milliseconds patience = 10s) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(BlockingThreads, JobsRunTogetherThenTheSameThreadsTakeTheNextOnes) {
  // Threads outlive a test's scope (they are detached), so the instance is never freed;
  // a static keeps it reachable, and a repeated run takes it up again.
  static BlockingThreads* const lasting = new BlockingThreads(1h);
  BlockingThreads& threads = *lasting;
  constexpr int JOBS = 8;
  std::atomic<int> started = 0;
  std::atomic<int> saw_all = 0;
  std::atomic<int> ended = 0;
  std::mutex ids_mutex;
  std::set<std::thread::id> first_wave, second_wave;
  for (int j = 0; j < JOBS; ++j) {
    threads.run([&] {
      {
        std::lock_guard lock(ids_mutex);
        first_wave.insert(std::this_thread::get_id());
      }
      ++started;
      // Each job waits for all the others: a capped pool would leave some never started.
      if (comes_true([&] { return started.load() == JOBS; })) ++saw_all;
      ++ended;
    });
  }
  ASSERT_TRUE(comes_true([&] { return ended.load() == JOBS && threads.waiting() == JOBS; }));
  EXPECT_EQ(saw_all.load(), JOBS);
  EXPECT_EQ(first_wave.size(), std::size_t{JOBS});

  std::atomic<int> done = 0;
  for (int j = 0; j < JOBS; ++j) {
    threads.run([&] {
      {
        std::lock_guard lock(ids_mutex);
        second_wave.insert(std::this_thread::get_id());
      }
      ++done;
    });
  }
  ASSERT_TRUE(comes_true([&] { return done.load() == JOBS && threads.waiting() == JOBS; }));
  for (const auto& id : second_wave) EXPECT_TRUE(first_wave.contains(id));
}

TEST(BlockingThreads, AThreadWithoutWorkEndsAndANewOneComesForTheNextJob) {
  static BlockingThreads* const lasting = new BlockingThreads(20ms);
  BlockingThreads& threads = *lasting;
  std::atomic<int> ran = 0;
  for (int round = 0; round < 2; ++round) {
    threads.run([&] { ++ran; });
    ASSERT_TRUE(comes_true([&] { return ran.load() == round + 1; }));
    EXPECT_TRUE(comes_true([&] { return threads.waiting() == 0; })) << "round " << round;
  }
}

TEST(RunBlocking, TheResultOrTheFailureComesBackOnTheCoroutinesThread) {
  // The pool thread is still inside its post when the handler it posted has run and run()
  // has returned, so the io_context must outlive this test (the agent's lives until exit).
  static asio::io_context* const lasting = new asio::io_context;
  asio::io_context& io = *lasting;
  io.restart();
  std::vector<std::string> seen;
  const auto io_thread = std::this_thread::get_id();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto value = co_await run_blocking(
            [io_thread] { return std::this_thread::get_id() == io_thread ? -1 : 42; });
        seen.push_back(value ? std::to_string(*value) : value.error());
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
        auto failed = co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        seen.push_back(failed ? std::to_string(*failed) : failed.error());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"42", "task failed: disk gone"}));
}

}  // namespace
}  // namespace qvrn

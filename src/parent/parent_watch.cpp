/*
 * Turns the exit of another process into the completion of a coroutine. The blocking wait goes
 * through run_blocking, and poll_until_gone takes over when that wait brings no notification.
 */
#include "parent/parent_watch.hpp"

#include <cerrno>
#include <climits>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "log/log.hpp"
#include "platform/process.hpp"

namespace qvrn {
namespace {

asio::awaitable<void> sleep_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> poll_until_gone(pid_t pid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    const int err = probe_process(pid);
    // EPERM means that a process holds the pid but may not be signalled; it is not taken for the
    // parent. Other results, 0 included, keep the loop going.
    if (err == ESRCH || err == EPERM) co_return;
    timer.expires_after(PARENT_POLL_INTERVAL);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> wait_for_parent(std::optional<std::uint32_t> parent_pid) {
  if (!parent_pid) co_await sleep_forever();
  const std::uint32_t pid = *parent_pid;
  const std::string name = std::to_string(pid);
  // 2147483648 would turn negative in the casts to pid_t below, and kill reads a negative pid as a
  // process group.
  if (pid > static_cast<std::uint32_t>(INT_MAX)) {
    log_line("parent pid " + name + " out of range");
    co_return;
  }
  auto watched = co_await run_blocking([pid] {
    set_thread_name("parent-watch");
    return wait_for_process_exit(static_cast<pid_t>(pid));
  });
  // Two results are nested here: either one's error is logged and leads to polling, and only
  // success of both ends the wait.
  if (!watched) {
    log_line("parent " + name + ": exit watch failed (" + watched.error() +
             "); checking it every second instead");
  } else if (!*watched) {
    log_line("parent " + name + ": no exit notification (" + watched->error() +
             "); checking it every second instead");
  } else {
    co_return;
  }
  co_await poll_until_gone(static_cast<pid_t>(pid));
}

}  // namespace qvrn

/*
 * Passes each accepted socket through two checks in turn, the peer's uid and then the number of
 * open connections, before starting a task for it. The loop adds to that number and run_connection
 * subtracts from it, so the two meet only in the shared state. Cancellation is tested after each
 * wait, before its result is used.
 */
#include "server/accept_loop.hpp"

#include <exception>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/task_failure.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "platform/socket_peer.hpp"
#include "server/connection.hpp"

namespace qvrn {

asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> endpoint,
                                  std::shared_ptr<AgentState> state) {
  // An aborted wait comes back as an error code, not an exception, so the loop reaches its own
  // cancelled() test.
  constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  const auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
  asio::steady_timer retry(executor);
  bool refusing = false;  // since the last connection let in
  while (true) {
    auto [ec, socket] = co_await endpoint->listener().async_accept(use_tuple);
    if (cancelled()) co_return;
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      log_line("accept failed: " + os_error_text(ec.value()));
      // A lasting error, such as running out of descriptors, would otherwise fail again at once
      // and keep the io thread spinning.
      retry.expires_after(ACCEPT_RETRY_DELAY);
      co_await retry.async_wait(use_tuple);
      if (cancelled()) co_return;
      continue;
    }
    auto peer = peer_uid(socket.native_handle());
    if (!peer) {
      log_line("dropped a connection whose peer is unknown: " + peer.error());
      continue;
    }
    if (*peer != endpoint->uid()) {
      log_line("dropped a connection from uid " + std::to_string(*peer) +
               " (this agent serves uid " + std::to_string(endpoint->uid()) + ")");
      continue;
    }
    if (state->connected_clients.load() >= MAX_CLIENT_CONNECTIONS) {
      // With 1024 open, the first refusal is logged and the next is not; letting a connection in
      // re-arms the message.
      if (!refusing) {
        log_line("too many clients: " + std::to_string(MAX_CLIENT_CONNECTIONS) +
                 " connections are open; new ones are closed at once until one ends (logged "
                 "once per burst)");
      }
      refusing = true;
      continue;  // the socket closes as it goes out of scope
    }
    refusing = false;
    // Counted before the spawn, so the next pass includes a task that has not run yet.
    state->connected_clients.fetch_add(1);
    asio::co_spawn(executor, run_connection(std::move(socket), state),
                   [](std::exception_ptr error) {
                     if (error) log_line("connection task failed: " + task_failure_text(error));
                   });
  }
}

}  // namespace qvrn

#include "server/connection.hpp"

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "async/notifier.hpp"
#include "async/task_failure.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "protocol/envelope.hpp"
#include "server/dispatch.hpp"
#include "server/hello_gate.hpp"
#include "server/outbox.hpp"
#include "server/request_reader.hpp"
#include "server/start_upload_batch.hpp"

namespace qvrn {
namespace {

using asio::local::stream_protocol;

struct Connection {
  Connection(stream_protocol::socket s, const asio::any_io_executor& executor)
      : socket(std::move(s)), outbox(executor), writer_done(executor) {}

  stream_protocol::socket socket;
  Outbox outbox;
  OneShot writer_done;
};

asio::awaitable<bool> write_bytes(Connection& conn, std::string_view bytes) {
  auto [ec, written] = co_await asio::async_write(
      conn.socket, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec || written != bytes.size()) {
    log_line("write failed, closing connection: " + os_error_text(ec ? ec.value() : EIO));
    co_return false;
  }
  co_return true;
}

// On each wake-up, sends everything queued (responses and events in the order they
// arrived) in one write, so that a client that reads keeps up with any burst the reader
// can produce between two wake-ups. Once the responses are closed, what was queued by
// then goes out and the write direction is shut.
asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn) {
  Outbox& outbox = conn->outbox;
  while (true) {
    co_await outbox.wait_for_work();
    const Outbox::Batch batch = outbox.take_all();
    if (batch.lost_events > 0) {
      log_line("a slow client missed " + std::to_string(batch.lost_events) + " events");
    }
    if (!batch.bytes.empty() && !co_await write_bytes(*conn, batch.bytes)) co_return;
    outbox.write_finished();
    if (batch.last) break;
  }
  std::error_code ec;
  conn->socket.shutdown(stream_protocol::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) {
    log_line("connection close failed: " + os_error_text(ec.value()));
  }
}

// Queues one response line; false when the writer has gone, and the line with it.
bool queue_response(Outbox& outbox, std::string line) {
  if (outbox.writer_gone()) return false;
  outbox.push_response(std::move(line));
  return true;
}

// The last word on an input that ends: lineTooLong for a line over the bound.
void input_ended(const InputEnd& end, Outbox& outbox) {
  switch (end.kind) {
    case InputEnd::Kind::Closed:
      return;
    case InputEnd::Kind::LineTooLong:
      queue_response(outbox, error_response_line(std::nullopt, ErrorCode::LineTooLong,
                                                 line_too_long_message()));
      return;
    case InputEnd::Kind::ReadFailed:
      log_line("read failed, closing connection: " + os_error_text(end.error.value()));
      return;
  }
}

// Answers the connection's requests in their order until its input ends, its writer has
// gone, or it asked for shutdown; true in that last case.
asio::awaitable<bool> read_loop(Connection& conn, AgentState& state) {
  RequestReader requests(conn.socket);
  HelloGate hello;
  while (true) {
    // A client that does not read its responses is not read from either.
    if (conn.outbox.responses_full()) {
      co_await conn.outbox.wait_for_room();
      if (conn.outbox.writer_gone()) co_return false;
    }
    auto line = co_await requests.next();
    if (!line) {
      input_ended(line.error(), conn.outbox);
      co_return false;
    }
    if (!*line) {
      const RequestError& refused = line->error();
      if (!queue_response(conn.outbox,
                          error_response_line(refused.id, refused.code, refused.message))) {
        co_return false;
      }
      continue;
    }
    IncomingRequest& incoming = **line;
    if (auto refused = hello.refusal(incoming)) {
      if (!queue_response(conn.outbox, std::move(*refused))) co_return false;
      continue;
    }
    if (auto* start = std::get_if<StartUploadRequest>(&incoming)) {
      auto answering = answer_start_uploads(std::move(*start), requests, conn.outbox, state);
      if (!co_await std::move(answering)) co_return false;
      continue;
    }
    const Request& request = std::get<Request>(incoming);
    const AsyncMutex::Guard turn = co_await wait_behind_start_uploads(request, state);
    DispatchResult result = dispatch(request, state);
    const bool queued = queue_response(conn.outbox, std::move(result.line));
    if (result.stop_after_reply) co_return true;
    if (!queued) co_return false;
  }
}

}  // namespace

asio::awaitable<void> run_connection(stream_protocol::socket socket,
                                     std::shared_ptr<AgentState> state) {
  const auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(std::move(socket), executor);
  state->event_hub->subscribe(&conn->outbox);

  asio::co_spawn(executor, write_loop(conn), [conn](std::exception_ptr error) {
    if (error) log_line("writer task failed: " + task_failure_text(error));
    conn->outbox.writer_ended();
    conn->writer_done.set();
  });

  const bool stop_after_reply = co_await read_loop(*conn, *state);
  // The reply is queued; the agent stops without waiting for this client to read it (its
  // writer gets the same short grace at exit as every other).
  if (stop_after_reply) state->shutdown.fire(ShutdownReason::ShutdownRequested);

  conn->outbox.close_responses();
  co_await conn->writer_done.wait();
  state->event_hub->unsubscribe(&conn->outbox);
  state->connected_clients.fetch_sub(1);
}

}  // namespace qvrn

#include "server/connection_server.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "platform/socket_peer.hpp"
#include "protocol/envelope.hpp"
#include "server/dispatch.hpp"
#include "server/method_table.hpp"
#include "text/utf8.hpp"

namespace qvrn {
namespace {

using asio::local::stream_protocol;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Connection {
  Connection(stream_protocol::socket s, const asio::any_io_executor& executor)
      : socket(std::move(s)), outbox(executor), writer_done(executor) {}

  stream_protocol::socket socket;
  Outbox outbox;
  OneShot writer_done;
};

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

asio::awaitable<bool> write_bytes(Connection& conn, std::string_view bytes) {
  auto [ec, written] = co_await asio::async_write(conn.socket, asio::buffer(bytes), use_tuple);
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

struct ReaderState {
  bool hello_done = false;
  bool stop_after_reply = false;
};

enum class LineOutcome {
  Handled,
  Stop,         // the read loop must end
  StartUpload,  // not answered yet: handed back to be answered with the ones that follow
};

// Answers one parsed line. A startUpload after hello is handed back in `start` instead.
LineOutcome handle_line(std::expected<Request, RequestError> request, ReaderState& reader,
                        Connection& conn, AgentState& state, std::optional<Request>& start) {
  std::string response;
  if (!request) {
    response =
        error_response_line(request.error().id, request.error().code, request.error().message);
  } else if (const auto* hello = std::get_if<HelloRequest>(&request->method)) {
    reader.hello_done = true;
    log_line("hello from " + strip_control_characters(hello->client) + " " +
             strip_control_characters(hello->client_version));
    response = dispatch(*request, state).line;
  } else if (!reader.hello_done) {
    response = error_response_line(request->id, ErrorCode::HelloRequired, "send hello first");
  } else if (is_start_upload(*request)) {
    start = std::move(*request);
    return LineOutcome::StartUpload;
  } else {
    DispatchResult result = dispatch(*request, state);
    response = std::move(result.line);
    reader.stop_after_reply = result.stop_after_reply;
  }
  if (conn.outbox.writer_gone()) return LineOutcome::Stop;
  conn.outbox.push_response(std::move(response));
  return reader.stop_after_reply ? LineOutcome::Stop : LineOutcome::Handled;
}

// Takes from `pending` the complete startUpload lines that follow, up to the batch's room;
// stops before any other line (which stays for the read loop).
void gather_start_uploads(std::string& pending, std::vector<Request>& batch) {
  while (batch.size() < START_UPLOAD_BATCH_MAX) {
    const auto newline = pending.find('\n');
    if (newline == std::string::npos || newline > MAX_LINE_BYTES) return;
    std::string_view line(pending.data(), newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) {
      auto request = parse_request(line);
      if (!request || !is_start_upload(*request)) return;
      batch.push_back(std::move(*request));
    }
    pending.erase(0, newline + 1);
  }
}

// Answers a batch of startUploads, holding the dispatch gate while their journals are
// written; false when the read loop must end.
asio::awaitable<bool> handle_start_uploads(std::vector<Request> batch, Connection& conn,
                                           AgentState& state) {
  const AsyncMutex::Guard gate = co_await state.dispatch_gate.lock();
  auto answering = dispatch_start_uploads(std::move(batch), state);
  std::vector<std::string> lines = co_await std::move(answering);
  if (conn.outbox.writer_gone()) co_return false;
  for (std::string& line : lines) conn.outbox.push_response(std::move(line));
  co_return true;
}

// Handles a line once no batch of startUploads holds the dispatch gate (a line whose answer
// cannot depend on that batch goes ahead of it); startUploads already received behind it
// are answered with it. False when the read loop must end.
asio::awaitable<bool> take_line(std::string text, std::string& pending, ReaderState& reader,
                                Connection& conn, AgentState& state) {
  std::string_view line = text;
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) co_return true;
  auto request = parse_request(line);
  AsyncMutex::Guard gate;
  if (state.dispatch_gate.is_locked() && request && !reads_no_upload_state(*request)) {
    gate = co_await state.dispatch_gate.lock();
  }
  std::optional<Request> start;
  switch (handle_line(std::move(request), reader, conn, state, start)) {
    case LineOutcome::Handled:
      co_return true;
    case LineOutcome::Stop:
      co_return false;
    case LineOutcome::StartUpload:
      break;
  }
  gate.release();
  std::vector<Request> batch;
  batch.push_back(std::move(*start));
  gather_start_uploads(pending, batch);
  auto answering = handle_start_uploads(std::move(batch), conn, state);
  co_return co_await std::move(answering);
}

// Cuts the input into lines of at most MAX_LINE_BYTES (without "\n") and handles each.
asio::awaitable<void> read_loop(Connection& conn, ReaderState& reader, AgentState& state) {
  std::string pending;
  std::array<char, READ_BUFFER_BYTES> buffer;
  bool end_of_input = false;
  while (true) {
    const auto newline = pending.find('\n');
    const std::size_t line_length = newline == std::string::npos ? pending.size() : newline;
    if (line_length > MAX_LINE_BYTES) {
      if (!conn.outbox.writer_gone()) {
        conn.outbox.push_response(
            error_response_line(std::nullopt, ErrorCode::LineTooLong, line_too_long_message()));
      }
      co_return;
    }
    if (newline != std::string::npos) {
      // A client that does not read its responses is not read from either.
      if (conn.outbox.responses_full()) {
        co_await conn.outbox.wait_for_room();
        if (conn.outbox.writer_gone()) co_return;
      }
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      auto taking = take_line(std::move(line), pending, reader, conn, state);
      if (!co_await std::move(taking)) co_return;
      continue;
    }
    if (end_of_input) {
      // The input ended without a final newline: what was read is the last line.
      if (!pending.empty()) {
        std::string last = std::move(pending);
        pending.clear();
        auto taking = take_line(std::move(last), pending, reader, conn, state);
        co_await std::move(taking);
      }
      co_return;
    }
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      end_of_input = true;
    } else if (ec) {
      log_line("read failed, closing connection: " + os_error_text(ec.value()));
      co_return;
    } else {
      pending.append(buffer.data(), n);
    }
  }
}

}  // namespace

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = decode_utf8(text, pos);
    if (!c) {
      ++pos;  // not reachable for text that came from JSON; skip the stray byte
      continue;
    }
    if (is_control(*c)) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

asio::awaitable<void> run_connection(stream_protocol::socket socket,
                                     std::shared_ptr<AgentState> state) {
  const auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(std::move(socket), executor);
  state->event_hub->subscribe(&conn->outbox);

  asio::co_spawn(executor, write_loop(conn), [conn](std::exception_ptr error) {
    if (error) log_line("writer task failed: " + exception_text(error));
    conn->outbox.writer_ended();
    conn->writer_done.set();
  });

  ReaderState reader;
  co_await read_loop(*conn, reader, *state);
  // The reply is queued; the agent stops without waiting for this client to read it (its
  // writer gets the same short grace at exit as every other).
  if (reader.stop_after_reply) state->shutdown.fire(ShutdownReason::ShutdownRequested);

  conn->outbox.close_responses();
  co_await conn->writer_done.wait();
  state->event_hub->unsubscribe(&conn->outbox);
  state->connected_clients.fetch_sub(1);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> endpoint,
                                  std::shared_ptr<AgentState> state) {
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
      if (!refusing) {
        log_line("too many clients: " + std::to_string(MAX_CLIENT_CONNECTIONS) +
                 " connections are open; new ones are closed at once until one ends (logged "
                 "once per burst)");
      }
      refusing = true;
      continue;  // the socket closes as it goes out of scope
    }
    refusing = false;
    state->connected_clients.fetch_add(1);
    asio::co_spawn(executor, run_connection(std::move(socket), state),
                   [](std::exception_ptr error) {
                     if (error) log_line("connection task failed: " + exception_text(error));
                   });
  }
}

}  // namespace qvrn

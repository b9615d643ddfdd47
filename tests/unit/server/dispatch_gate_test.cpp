// While a batch of startUploads holds the dispatch gate, hello and status are answered at
// once and every other request waits for the gate, each connection keeping its order.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "server/agent_state.hpp"
#include "server/connection_server.hpp"

namespace qvrn {
namespace {

using asio::local::stream_protocol;
using json = nlohmann::json;

struct Client {
  // The test keeps this end of the pair, while run_connection owns the other.
  stream_protocol::socket socket;
  // Bytes read past the last line returned: one read may bring in several answers, and the rest
  // must be kept for the next answer() call.
  std::string buffered;

  // Takes the text by value so that the coroutine frame owns the bytes until the whole write has
  // completed.
  asio::awaitable<void> send(std::string lines) {
    co_await asio::async_write(socket, asio::buffer(lines), asio::use_awaitable);
  }
  asio::awaitable<json> answer() {
    // The count runs up to and including the newline. If a full line is already buffered, this
    // completes without reading the socket.
    const std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffered),
                                                          '\n', asio::use_awaitable);
    json line = json::parse(buffered.substr(0, n));
    buffered.erase(0, n);
    co_return line;
  }
  // Whether anything more has arrived, without waiting for it.
  bool has_more() { return !buffered.empty() || socket.available() > 0; }
};

Client connect(asio::io_context& io, const std::shared_ptr<AgentState>& state) {
  stream_protocol::socket agent_side(io);
  Client client{stream_protocol::socket(io), {}};
  asio::local::connect_pair(client.socket, agent_side);
  asio::co_spawn(io, run_connection(std::move(agent_side), state), asio::detached);
  return client;
}

std::string line(int id, std::string_view method) {
  return json{{"v", 1}, {"id", id}, {"method", method}}.dump() + "\n";
}

TEST(DispatchGate, StatusGoesAheadOfAHeldGateAndOtherRequestsWaitInOrder) {
  asio::io_context io;
  auto state = std::make_shared<AgentState>(io, std::nullopt);
  // Set as the coroutine's last step. asio::detached discards an exception thrown in it, so this
  // flag is what reveals a run that broke off early.
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto locking = state->dispatch_gate.lock();
        // The gate is taken before any connection exists, so no request can get through it first.
        AsyncMutex::Guard gate = co_await std::move(locking);
        Client first = connect(io, state);
        // All four lines go out in one write. Id 2 may pass the held gate, but id 4, also a
        // status, must stay behind id 3 on the same connection.
        auto step = first.send(line(1, "hello") + line(2, "status") + line(3, "listUploads") +
                               line(4, "status"));
        co_await std::move(step);
        json a = co_await first.answer();
        EXPECT_EQ(a["id"], 1);
        a = co_await first.answer();
        EXPECT_EQ(a["id"], 2);
        EXPECT_EQ(a["result"]["state"], "ready");

        // Another connection's hello and status are answered too while the gate is held.
        Client second = connect(io, state);
        step = second.send(line(1, "hello") + line(2, "status"));
        co_await std::move(step);
        a = co_await second.answer();
        EXPECT_EQ(a["id"], 1);
        a = co_await second.answer();
        EXPECT_EQ(a["id"], 2);
        EXPECT_EQ(a["result"]["state"], "ready");

        while (state->dispatch_gate.waiting() == 0) co_await asio::post(asio::use_awaitable);
        // By now a request is queued at the gate, so the silence here comes from the gate and not
        // from lines still unread. An early answer to id 4 would show up here too.
        EXPECT_FALSE(first.has_more()) << "listUploads was answered past the gate";

        // Letting go of the gate frees listUploads, and the status held behind it follows.
        gate.release();
        a = co_await first.answer();
        EXPECT_EQ(a["id"], 3);
        a = co_await first.answer();
        EXPECT_EQ(a["id"], 4);
        EXPECT_EQ(a["result"]["state"], "ready");
        first.socket.close();
        second.socket.close();
        finished = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(30));  // a request stuck behind the gate fails, not hangs
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace qvrn

// While a batch of startUploads holds the dispatch gate, hello and status are answered at
// once and every other request waits for the gate, each connection keeping its order; a
// batch waits for the gate too, and what its connection sent behind it waits with it.
#include <gtest/gtest.h>

#include <functional>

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
#include "server/connection.hpp"
#include "support/test_values.hpp"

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

std::string line(int id, std::string_view method, json params = nullptr) {
  json request{{"v", 1}, {"id", id}, {"method", method}};
  if (!params.is_null()) request["params"] = std::move(params);
  return request.dump() + "\n";
}

using Body = std::function<asio::awaitable<void>(
    asio::io_context&, const std::shared_ptr<AgentState>&, AsyncMutex::Guard&)>;

// Runs `body` on an agent state without a data folder (uploads unavailable) while the test
// holds the dispatch gate, which the body releases. A request stuck behind the gate fails
// the test, not hangs it.
void with_gate_held(const Body& body) {
  asio::io_context io;
  auto state = std::make_shared<AgentState>(io, std::nullopt);
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto locking = state->dispatch_gate.lock();
        AsyncMutex::Guard gate = co_await std::move(locking);
        co_await body(io, state, gate);
        finished = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(finished);
}

TEST(DispatchGate, StatusGoesAheadOfAHeldGateAndOtherRequestsWaitInOrder) {
  with_gate_held([](asio::io_context& io, const std::shared_ptr<AgentState>& state,
                    AsyncMutex::Guard& gate) -> asio::awaitable<void> {
    Client first = connect(io, state);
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
    EXPECT_FALSE(first.has_more()) << "listUploads was answered past the gate";

    gate.release();
    a = co_await first.answer();
    EXPECT_EQ(a["id"], 3);
    a = co_await first.answer();
    EXPECT_EQ(a["id"], 4);
    EXPECT_EQ(a["result"]["state"], "ready");
    first.socket.close();
    second.socket.close();
  });
}

TEST(DispatchGate, StartUploadsWaitForTheGateAndWhatFollowsThemKeepsItsPlace) {
  with_gate_held([](asio::io_context& io, const std::shared_ptr<AgentState>& state,
                    AsyncMutex::Guard& gate) -> asio::awaitable<void> {
    const json start{{"path", "/tmp/source.bin"}, {"projectId", test::PROJECT}};
    Client client = connect(io, state);
    auto step = client.send(line(1, "hello") + line(2, "startUpload", start) +
                            line(3, "startUpload", start) + line(4, "status") +
                            line(5, "startUpload", start));
    co_await std::move(step);
    json a = co_await client.answer();
    EXPECT_EQ(a["id"], 1);
    while (state->dispatch_gate.waiting() == 0) co_await asio::post(asio::use_awaitable);
    EXPECT_FALSE(client.has_more()) << "a request was answered past the gate";

    gate.release();
    for (int id = 2; id <= 5; ++id) {
      a = co_await client.answer();
      EXPECT_EQ(a["id"], id);
      EXPECT_EQ(a["ok"], id == 4) << a.dump();
    }
    EXPECT_EQ(a["error"]["code"], "uploadUnavailable");
    client.socket.close();
  });
}

}  // namespace
}  // namespace qvrn

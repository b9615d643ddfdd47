// How a connection's input is cut into lines and parsed into requests, over a real socket
// pair: the line bound's edges, lines split over reads, "\r\n", blank lines, the last line
// without "\n", and a startUpload batch that stops before the next request without losing it.
#include "server/line_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "protocol/envelope.hpp"
#include "server/request_reader.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

using asio::local::stream_protocol;
using namespace std::chrono_literals;
using Kind = InputEnd::Kind;

// The members initialise in declaration order: both sockets are built on io, so io must stay
// first, and it is destroyed last. The constructor then joins the two sockets into a connected
// pair.
struct Socketpair {
  asio::io_context io;
  stream_protocol::socket agent_side{io};
  stream_protocol::socket client{io};
  Socketpair() { asio::local::connect_pair(client, agent_side); }

  // Writes synchronously on the thread that also runs the reader, so the bytes must fit the
  // socket's buffer: with nobody reading in the meantime, a larger input would block here. The
  // long lines of read_lines go through async_write for that reason.
  void send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }
  // Runs `body` to its end (or for at most 30 s: a reader that hangs fails, not hangs).
  bool run(std::function<asio::awaitable<void>()> body) {
    // Set only after `body` has returned normally. A body that throws leaves it false as well,
    // because asio::detached drops the exception, so callers must check the result.
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await body();
          finished = true;
        },
        asio::detached);
    // Returns as soon as io has no work left, so the 30 s are spent only when something hangs.
    // Other coroutines spawned on io beforehand run in the same call.
    io.run_for(30s);
    return finished;
  }
};

// `end` stays empty when the reader reported no end within the time limit. An empty optional
// equals no Kind, so comparing it with the expected one fails the case.
struct Outcome {
  std::vector<std::string> lines;
  std::optional<Kind> end;
};

// Writes `writes` one after another, each only once the reader has taken in the one before,
// so that every write arrives in reads of its own; closes the client's sending side after
// them when `close`. Reads lines until the reader reports an end.
Outcome read_lines(const std::vector<std::string>& writes, bool close) {
  // Writer and reader are coroutines on one io_context run by one thread. They take turns only at
  // co_await, so they share `reader_done` and `out` without a lock.
  Socketpair pair;
  Outcome out;
  bool reader_done = false;
  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(pair.io);
        for (const std::string& bytes : writes) {
          co_await asio::async_write(pair.client, asio::buffer(bytes), asio::use_awaitable);
          // available() counts the bytes the reader has not yet taken out of the socket. Sleeping
          // on the timer hands the thread to the reader. The reader_done check matters when a line
          // is refused: the reader stops with bytes left unread, and this loop would otherwise go
          // on waiting for them.
          while (!reader_done && pair.agent_side.available() > 0) {
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
        }
        // Shuts down only the sending direction: the reader still gets all the bytes already
        // written and then the end of input. Without it, the reader has to end by itself, as it
        // does on a line that is too long.
        if (close) pair.client.shutdown(stream_protocol::socket::shutdown_send);
        while (!reader_done) {
          tick.expires_after(1ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  // The result of run is not needed here: a reader that hangs shows up as an empty `out.end`.
  pair.run([&]() -> asio::awaitable<void> {
    LineReader reader(pair.agent_side);
    while (true) {
      auto line = co_await reader.next();
      if (!line) {
        out.end = line.error().kind;
        break;
      }
      out.lines.push_back(std::move(*line));
    }
    // Lets the writer coroutine leave its waiting loops, after which io runs out of work and run
    // returns.
    reader_done = true;
  });
  return out;
}

TEST(LineReader, CutsLinesAtTheirEndsAndRefusesOneOverTheBound) {
  // The bound itself is an accepted length; max plus one byte is the shortest refused line. The
  // first case joins two halves into a full line, so it relies on MAX_LINE_BYTES being even.
  const std::string max(MAX_LINE_BYTES, 'x');
  const std::string half(MAX_LINE_BYTES / 2, 'x');
  // The bound applies before a "\r" is dropped: max + "\r\n" has one byte too many ahead of its
  // "\n", while max.substr(1) + "\r\n" fills the bound exactly and yields one byte less. In {"ab",
  // "c\nd", "e\n"} the second write completes "abc" and leaves "d", which the third turns into
  // "de".
  const struct {
    const char* what;
    std::vector<std::string> writes;
    bool close;
    std::vector<std::string> lines;
    Kind end;
  } cases[] = {
      {"a line of exactly the bound, over several reads",
       {half, half + "\n"},
       true,
       {max},
       Kind::Closed},
      {"a last line of exactly the bound without \\n", {max}, true, {max}, Kind::Closed},
      {"one byte over, refused without waiting for its \\n",
       {max + "x"},
       false,
       {},
       Kind::LineTooLong},
      {"one byte over and then the input ends", {max + "x"}, true, {}, Kind::LineTooLong},
      {"the bound and \\r\\n: the \\r counts", {max + "\r\n"}, false, {}, Kind::LineTooLong},
      {"one under the bound and \\r\\n",
       {max.substr(1) + "\r\n"},
       true,
       {max.substr(1)},
       Kind::Closed},
      {"a refused line ends the reading, lines behind it too",
       {"a\n" + max + "x\nb\n"},
       false,
       {"a"},
       Kind::LineTooLong},
      {"a line ended in a later read, another behind it",
       {"ab", "c\nd", "e\n"},
       true,
       {"abc", "de"},
       Kind::Closed},
      {"a line split over reads, \\r and \\n apart",
       {R"({"v":)", "1}\r", "\n"},
       true,
       {R"({"v":1})"},
       Kind::Closed},
      {"\\r\\n and \\n ends; blank lines skipped",
       {"\n\r\na\r\n\nb\n\r\n"},
       true,
       {"a", "b"},
       Kind::Closed},
      {"only the \\r before the \\n is dropped", {"a\rb\r\r\n"}, true, {"a\rb\r"}, Kind::Closed},
      {"the last line needs no \\n", {"a\nb"}, true, {"a", "b"}, Kind::Closed},
      {"the last line loses its \\r", {"a\nb\r"}, true, {"a", "b"}, Kind::Closed},
      {"a lone \\r at the end is blank", {"a\n\r"}, true, {"a"}, Kind::Closed},
      {"no input at all", {}, true, {}, Kind::Closed},
  };
  for (const auto& c : cases) {
    const Outcome out = read_lines(c.writes, c.close);
    EXPECT_EQ(out.lines, c.lines) << c.what;
    EXPECT_EQ(out.end, c.end) << c.what;
  }
}

// Drops the kind of the end, so the step lists can't tell Closed from LineTooLong.
std::string described(const std::expected<std::string, InputEnd>& line) {
  return line ? "line " + *line : "end";
}

TEST(LineReader, NextReceivedTakesOnlyLinesThatHaveArrivedInFull) {
  Socketpair pair;
  pair.send("a\nb\n\r\nc");
  std::vector<std::string> steps;
  EXPECT_TRUE(pair.run([&]() -> asio::awaitable<void> {
    LineReader reader(pair.agent_side);
    steps.push_back(described(co_await reader.next()));
    steps.push_back(reader.next_received().value_or("none"));
    // The blank "\r\n" is passed over and "c" has no "\n" yet, so nothing is returned. The "c" is
    // kept: the next call of next() joins it with the "\n" sent below.
    steps.push_back(reader.next_received().value_or("none"));  // c has not ended yet
    pair.send("\n");
    pair.client.shutdown(stream_protocol::socket::shutdown_send);
    steps.push_back(described(co_await reader.next()));
    steps.push_back(described(co_await reader.next()));
  }));
  EXPECT_EQ(steps, (std::vector<std::string>{"line a", "b", "none", "line c", "end"}));
}

std::string request_line(int id, std::string_view method, nlohmann::json params = nullptr) {
  nlohmann::json line{{"v", 1}, {"id", id}, {"method", method}};
  if (!params.is_null()) line["params"] = std::move(params);
  return line.dump() + "\n";
}

// "none" stands for no startUpload being ready as the next line, whatever the cause.
std::string described(const std::optional<StartUploadRequest>& start) {
  return start ? "start " + std::to_string(start->id) + " " + start->params.path : "none";
}

std::string described(const std::expected<ParsedLine, InputEnd>& line) {
  // Two layers of expected are opened from the outside in: the outer one fails when the input
  // ends, the inner one when a line was read but refused. Only then may the variant be looked at.
  if (!line) return "end";
  if (!*line) return "refused " + line->error().message;
  if (const auto* start = std::get_if<StartUploadRequest>(&**line))
    return described(std::optional<StartUploadRequest>(*start));
  return "request " + std::to_string(request_id(**line));
}

TEST(RequestReader, AStartUploadBatchStopsBeforeAnyOtherRequestAndLeavesItNext) {
  const nlohmann::json start{{"path", "/tmp/source.bin"}, {"projectId", test::PROJECT}};
  Socketpair pair;
  // All lines are sent and the sending side is closed before the reader starts, so the steps
  // depend on the order of the lines and not on timing. "not json" takes the fifth place and has
  // no id.
  pair.send(request_line(1, "startUpload", start) + request_line(2, "startUpload", start) +
            request_line(3, "status") + request_line(4, "startUpload", start) + "not json\n" +
            request_line(6, "startUpload", start));
  pair.client.shutdown(stream_protocol::socket::shutdown_send);
  std::vector<std::string> steps;
  EXPECT_TRUE(pair.run([&]() -> asio::awaitable<void> {
    RequestReader requests(pair.agent_side);
    steps.push_back(described(co_await requests.next()));
    steps.push_back(described(requests.next_received_start_upload()));
    steps.push_back(described(requests.next_received_start_upload()));
    // Asked a second time to show that the "none" before it consumed nothing: status is still
    // there for next() to return as request 3.
    steps.push_back(described(requests.next_received_start_upload()));
    steps.push_back(described(co_await requests.next()));
    steps.push_back(described(co_await requests.next()));
    steps.push_back(described(requests.next_received_start_upload()));
    steps.push_back(described(co_await requests.next()));
    // Once next() has handed out the refusal, the batch call can take the startUpload behind it.
    steps.push_back(described(requests.next_received_start_upload()));
    steps.push_back(described(co_await requests.next()));
  }));
  EXPECT_EQ(steps,
            (std::vector<std::string>{"start 1 /tmp/source.bin", "start 2 /tmp/source.bin",
                                      "none",  // status comes next
                                      "none",  // and stays next
                                      "request 3", "start 4 /tmp/source.bin",
                                      "none",  // a refusal comes next
                                      "refused not valid JSON", "start 6 /tmp/source.bin", "end"}));
}

}  // namespace
}  // namespace qvrn

/*
 * Checks the queue between the code that produces lines for a connection and the writer that sends
 * them. Responses and events share one order, take_all hands them over as a single batch, and
 * write_finished marks that batch as written. A full response queue makes the reader wait until
 * the writer takes a batch or ends.
 */
#include "server/outbox.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace qvrn {
namespace {

std::shared_ptr<const std::string> event(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(Outbox, OneBatchHoldsEveryLineInArrivalOrder) {
  asio::io_context io;
  Outbox outbox(io.get_executor());
  outbox.push_event(event("e1\n"));
  outbox.push_response("r1\n");
  outbox.push_event(event("e2\n"));
  outbox.push_event(event("e3\n"));
  outbox.push_response("r2\n");
  outbox.push_response("r3\n");
  outbox.push_event(event("e4\n"));

  Outbox::Batch batch = outbox.take_all();
  EXPECT_EQ(batch.bytes, "e1\nr1\ne2\ne3\nr2\nr3\ne4\n");
  EXPECT_EQ(batch.lost_events, 0u);
  EXPECT_FALSE(batch.last);
  EXPECT_FALSE(outbox.all_sent());  // the write is in flight
  outbox.write_finished();
  EXPECT_TRUE(outbox.all_sent());

  outbox.push_response("r4\n");
  outbox.close_responses();
  batch = outbox.take_all();
  EXPECT_EQ(batch.bytes, "r4\n");
  // The batch taken after close_responses is flagged as the last.
  EXPECT_TRUE(batch.last);
}

TEST(Outbox, ReaderWaitsWhileResponsesReachTheirBound) {
  const struct {
    std::size_t lines;
    std::size_t line_bytes;
  } cases[] = {
      {RESPONSE_QUEUE_MAX_LINES, 10},         // many small lines
      {4, RESPONSE_QUEUE_MAX_BYTES / 4 + 1},  // a few large ones
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Outbox outbox(io.get_executor());
    // Pushes all but one line, so the next push is the one that reaches the bound.
    for (std::size_t i = 0; i + 1 < c.lines; ++i)
      outbox.push_response(std::string(c.line_bytes, 'x'));
    EXPECT_FALSE(outbox.responses_full());
    outbox.push_response(std::string(c.line_bytes, 'x'));
    EXPECT_TRUE(outbox.responses_full());

    bool resumed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await outbox.wait_for_room();
          resumed = true;
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(resumed);
    outbox.take_all();  // the writer takes them: room again
    // run_for stops the context when it runs out of work, and a stopped context runs nothing until
    // it is restarted.
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(resumed);
  }
}

TEST(Outbox, AnEndedWriterReleasesAWaitingReader) {
  asio::io_context io;
  Outbox outbox(io.get_executor());
  for (std::size_t i = 0; i < RESPONSE_QUEUE_MAX_LINES; ++i) outbox.push_response("r\n");
  bool resumed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await outbox.wait_for_room();
        resumed = true;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(resumed);
  outbox.writer_ended();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(outbox.writer_gone());
  // Lines that were never taken no longer count as unsent once the writer has ended, so nothing
  // needs to wait for them.
  EXPECT_TRUE(outbox.all_sent());
}

}  // namespace
}  // namespace qvrn

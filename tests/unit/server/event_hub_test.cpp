#include "server/event_hub.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

namespace qvrn {
namespace {

// The lines of the tick events numbered [from, to), as a client receives them.
std::string ticks(int from, int to) {
  std::string lines;
  for (int n = from; n < to; ++n) {
    lines += "{\"data\":{\"n\":" + std::to_string(n) + "},\"event\":\"tick\",\"v\":1}\n";
  }
  return lines;
}

// 300 events from another thread, in three rounds of 100. The fast client takes what it
// was given after every round, so its outbox never holds more than its 256 lines; the slow
// one takes nothing until the end. The fast one gets every event; the slow one keeps the
// newest 256 and is told of the 44 it lost.
TEST(EventHub, EmitFromAnyThreadReachesEverySubscriberAndSlowOnesLoseTheOldest) {
  asio::io_context io;
  auto hub = std::make_shared<EventHub>(io.get_executor());
  Outbox fast(io.get_executor());
  Outbox slow(io.get_executor());
  hub->subscribe(&fast);
  hub->subscribe(&slow);
  EventSink sink(hub);

  std::string fast_bytes;
  std::uint64_t fast_lost = 0;
  for (int round = 0; round < 3; ++round) {
    std::thread emitter([&] {
      for (int i = round * 100; i < (round + 1) * 100; ++i) sink.emit("tick", {{"n", i}});
    });
    emitter.join();  // emit never waited for the io thread
    EXPECT_TRUE(fast.all_sent());
    io.restart();
    io.run();
    EXPECT_FALSE(fast.all_sent());
    Outbox::Batch batch = fast.take_all();
    fast_bytes += batch.bytes;
    fast_lost += batch.lost_events;
    fast.write_finished();
    EXPECT_TRUE(fast.all_sent());
  }
  EXPECT_EQ(fast_lost, 0u);
  EXPECT_EQ(fast_bytes, ticks(0, 300));

  EXPECT_FALSE(hub->all_sent());  // the slow client has not taken its lines
  const Outbox::Batch batch = slow.take_all();
  EXPECT_EQ(batch.lost_events, 44u);
  EXPECT_EQ(batch.bytes, ticks(44, 300));
  slow.write_finished();
  EXPECT_TRUE(hub->all_sent());

  hub->unsubscribe(&fast);
  hub->unsubscribe(&slow);
  sink.emit("after", nullptr);  // nobody listens: dropped
  EXPECT_TRUE(hub->all_sent());
}

// A line sent from another thread before one sent on the io thread reaches the clients
// first: a job's "paused", sent by its worker, never arrives after the "running" that a
// resume handled on the io thread sent later.
TEST(EventHub, LinesArriveInTheOrderTheyWereSentFromWhicheverThread) {
  asio::io_context io;
  auto hub = std::make_shared<EventHub>(io.get_executor());
  Outbox client(io.get_executor());
  hub->subscribe(&client);
  EventSink sink(hub);
  asio::post(io, [&] {
    // While the io thread handles a request, a worker sends a line; then the handler sends
    // its own.
    std::thread worker([&] { sink.emit("tick", {{"n", 0}}); });
    worker.join();
    sink.emit("tick", {{"n", 1}});
    sink.emit("tick", {{"n", 2}});
  });
  io.run();
  const Outbox::Batch batch = client.take_all();
  EXPECT_EQ(batch.bytes, ticks(0, 3));
  client.write_finished();
  hub->unsubscribe(&client);
}

}  // namespace
}  // namespace qvrn

#include "server/event_hub.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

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

}  // namespace
}  // namespace qvrn

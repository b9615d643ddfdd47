#include "server/event_hub.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace qvrn {
namespace {

TEST(EventHub, EmitFromAnyThreadReachesEverySubscriberAndSlowOnesLoseTheOldest) {
  asio::io_context io;
  auto hub = std::make_shared<EventHub>(io.get_executor());
  Outbox fast(io.get_executor());
  Outbox slow(io.get_executor());
  hub->subscribe(&fast);
  hub->subscribe(&slow);
  EventSink sink(hub);

  std::thread emitter([&] {
    for (int i = 0; i < 300; ++i) sink.emit("tick", {{"n", i}});
  });
  emitter.join();  // emit never waited for the io thread
  EXPECT_FALSE(fast.has_event());
  io.run();

  // Each outbox holds the newest 256 lines and counts the 44 it dropped.
  for (Outbox* outbox : {&fast, &slow}) {
    EXPECT_EQ(outbox->take_lost_count(), 44u);
    EXPECT_EQ(*outbox->pop_event(), "{\"data\":{\"n\":44},\"event\":\"tick\",\"v\":1}\n");
  }
  EXPECT_FALSE(hub->drained());
  hub->unsubscribe(&fast);
  hub->unsubscribe(&slow);
  sink.emit("after", nullptr);  // nobody listens: dropped
  EXPECT_TRUE(hub->drained());
}

}  // namespace
}  // namespace qvrn

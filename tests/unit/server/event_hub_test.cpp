/*
 * Checks that events emitted on a plain thread reach subscribed outboxes once the io_context runs,
 * and that an undrained outbox keeps just the newest lines. The sink passes events to the hub,
 * which queues them in the outboxes; take_all and write_finished then empty each one.
 */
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
  // Nothing is queued yet, although 300 events were emitted: delivery waits for io.run().
  EXPECT_TRUE(fast.all_sent());
  io.run();

  // Each outbox holds the newest 256 lines and counts the 44 it dropped.
  EXPECT_FALSE(hub->all_sent());
  for (Outbox* outbox : {&fast, &slow}) {
    const Outbox::Batch batch = outbox->take_all();
    // 300 emitted less 256 kept is 44, so the oldest line left has n = 44.
    EXPECT_EQ(batch.lost_events, 44u);
    EXPECT_TRUE(batch.bytes.starts_with(
        "{\"data\":{\"n\":44},\"event\":\"tick\",\"v\":1}\n{\"data\":{\"n\":45}"));
    EXPECT_TRUE(batch.bytes.ends_with("{\"data\":{\"n\":299},\"event\":\"tick\",\"v\":1}\n"));
    outbox->write_finished();
  }
  EXPECT_TRUE(hub->all_sent());
  hub->unsubscribe(&fast);
  hub->unsubscribe(&slow);
  sink.emit("after", nullptr);  // nobody listens: dropped
  EXPECT_TRUE(hub->all_sent());
}

}  // namespace
}  // namespace qvrn

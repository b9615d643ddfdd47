/*
 * Wraps each event line once in a shared string and queues it in every subscribed outbox, posting
 * to the io thread when called from another.
 */
#include "server/event_hub.hpp"

#include <algorithm>

#include <asio/post.hpp>

namespace qvrn {

void EventHub::send(std::string line) {
  auto shared = std::make_shared<const std::string>(std::move(line));
  if (executor_.running_in_this_thread()) {
    publish(std::move(shared));
    return;
  }
  // The handler holds a reference to the hub until it runs.
  asio::post(executor_, [hub = shared_from_this(), shared = std::move(shared)]() mutable {
    hub->publish(std::move(shared));
  });
}

void EventHub::publish(std::shared_ptr<const std::string> line) {
  for (Outbox* outbox : outboxes_) outbox->push_event(line);
}

bool EventHub::all_sent() const {
  return std::ranges::all_of(outboxes_, [](const Outbox* o) { return o->all_sent(); });
}

}  // namespace qvrn

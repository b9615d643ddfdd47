#include "server/event_hub.hpp"

#include <algorithm>

#include <asio/post.hpp>

namespace qvrn {

void EventHub::send(std::string line) {
  auto shared = std::make_shared<const std::string>(std::move(line));
  std::size_t queued;
  {
    std::lock_guard lock(sent_mutex_);
    sent_.push_back(std::move(shared));
    queued = sent_.size();
  }
  if (executor_.running_in_this_thread()) {
    publish_sent(queued);  // this line and every one sent before it
    return;
  }
  // One line a handler, so that the clients' writers run between the lines of a burst.
  asio::post(executor_, [hub = shared_from_this()] { hub->publish_sent(1); });
}

void EventHub::publish_sent(std::size_t most) {
  while (most-- > 0) {
    std::shared_ptr<const std::string> line;
    {
      std::lock_guard lock(sent_mutex_);
      if (sent_.empty()) return;  // an io-thread send fanned it out already
      line = std::move(sent_.front());
      sent_.pop_front();
    }
    for (Outbox* outbox : outboxes_) outbox->push_event(line);
  }
}

bool EventHub::all_sent() const {
  return std::ranges::all_of(outboxes_, [](const Outbox* o) { return o->all_sent(); });
}

}  // namespace qvrn

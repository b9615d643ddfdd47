#include "server/event_hub.hpp"

#include <algorithm>

#include <asio/post.hpp>

namespace qvrn {

void EventHub::send(std::string line) {
  auto shared = std::make_shared<const std::string>(std::move(line));
  const bool on_io_thread = executor_.running_in_this_thread();
  bool post = false;
  {
    std::lock_guard lock(sent_mutex_);
    sent_.push_back(std::move(shared));
    if (!on_io_thread && !publish_posted_) post = publish_posted_ = true;
  }
  if (on_io_thread) {
    publish_sent();
  } else if (post) {
    asio::post(executor_, [hub = shared_from_this()] { hub->publish_sent(); });
  }
}

void EventHub::publish_sent() {
  std::deque<std::shared_ptr<const std::string>> lines;
  {
    std::lock_guard lock(sent_mutex_);
    lines.swap(sent_);
    publish_posted_ = false;
  }
  for (const auto& line : lines) {
    for (Outbox* outbox : outboxes_) outbox->push_event(line);
  }
}

bool EventHub::all_sent() const {
  return std::ranges::all_of(outboxes_, [](const Outbox* o) { return o->all_sent(); });
}

}  // namespace qvrn

#include "server/outbox.hpp"

namespace qvrn {

void Outbox::push_response(std::string line) {
  responses_.push_back(std::move(line));
  wake_.notify_all();
}

void Outbox::close_responses() {
  closed_ = true;
  wake_.notify_all();
}

void Outbox::push_event(std::shared_ptr<const std::string> line) {
  if (events_.size() == EVENT_CHANNEL_CAPACITY) {
    events_.pop_front();
    ++lost_;
  }
  events_.push_back(std::move(line));
  wake_.notify_all();
}

std::string Outbox::pop_response() {
  std::string line = std::move(responses_.front());
  responses_.pop_front();
  return line;
}

std::shared_ptr<const std::string> Outbox::pop_event() {
  auto line = std::move(events_.front());
  events_.pop_front();
  return line;
}

std::uint64_t Outbox::take_lost_count() {
  return std::exchange(lost_, 0);
}

asio::awaitable<void> Outbox::wait_for_work() {
  while (responses_.empty() && events_.empty() && !closed_) co_await wake_.wait();
}

}  // namespace qvrn

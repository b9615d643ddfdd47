// What one connection's writer has to send: the connection's own responses (unbounded,
// in order) and the events broadcast to every client (bounded; a client that falls
// behind loses the oldest and the loss is counted).
//
// Lives on the io thread; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "async/notifier.hpp"

namespace qvrn {

inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 256;

class Outbox {
 public:
  explicit Outbox(const asio::any_io_executor& executor) : wake_(executor) {}

  void push_response(std::string line);
  // No more responses will come; the writer drains what is queued and ends.
  void close_responses();
  void push_event(std::shared_ptr<const std::string> line);

  bool has_response() const { return !responses_.empty(); }
  bool has_event() const { return !events_.empty(); }
  bool responses_closed() const { return closed_; }
  std::string pop_response();
  std::shared_ptr<const std::string> pop_event();
  // Events dropped since the last call.
  std::uint64_t take_lost_count();

  // Returns once there is something to send or the responses were closed.
  asio::awaitable<void> wait_for_work();

 private:
  Notifier wake_;
  std::deque<std::string> responses_;
  std::deque<std::shared_ptr<const std::string>> events_;
  std::uint64_t lost_ = 0;
  bool closed_ = false;
};

}  // namespace qvrn

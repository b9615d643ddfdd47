// The server's event channel: hands each line to the io thread, which puts it in the
// outbox of every connected client.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <asio/io_context.hpp>

#include "protocol/event_sink.hpp"
#include "server/outbox.hpp"

namespace qvrn {

class EventHub final : public EventChannel, public std::enable_shared_from_this<EventHub> {
 public:
  explicit EventHub(asio::io_context::executor_type executor) : executor_(executor) {}

  // From any thread. Lines reach the outboxes in the order they were sent, whichever
  // threads sent them; on the io thread the line (and every line sent before it) is fanned
  // out at once, so events emitted while handling a request are queued before its response.
  void send(std::string line) override;

  // io thread only. The outbox receives every line published until unsubscribe().
  void subscribe(Outbox* outbox) { outboxes_.insert(outbox); }
  void unsubscribe(Outbox* outbox) { outboxes_.erase(outbox); }

  // io thread only: true when every subscribed outbox has written all it was given (or
  // its writer has ended).
  bool all_sent() const;

 private:
  // io thread: fans out up to `most` of the lines sent and not yet fanned out, oldest first.
  void publish_sent(std::size_t most);

  asio::io_context::executor_type executor_;
  std::unordered_set<Outbox*> outboxes_;
  std::mutex sent_mutex_;
  std::deque<std::shared_ptr<const std::string>> sent_;  // under sent_mutex_, not yet fanned out
};

}  // namespace qvrn

// The server's event channel: hands each line to the io thread, which puts it in the
// outbox of every connected client.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include <asio/io_context.hpp>

#include "protocol/event_sink.hpp"
#include "server/outbox.hpp"

namespace qvrn {

class EventHub final : public EventChannel, public std::enable_shared_from_this<EventHub> {
 public:
  explicit EventHub(asio::io_context::executor_type executor) : executor_(executor) {}

  // From any thread; on the io thread the line is fanned out at once, so events emitted
  // while handling a request are queued before its response.
  void send(std::string line) override;

  // io thread only. The outbox receives every line published until unsubscribe().
  void subscribe(Outbox* outbox) { outboxes_.insert(outbox); }
  void unsubscribe(Outbox* outbox) { outboxes_.erase(outbox); }

  // io thread only: true when every subscribed outbox has written all it was given (or
  // its writer has ended).
  bool all_sent() const;

 private:
  void publish(std::shared_ptr<const std::string> line);

  asio::io_context::executor_type executor_;
  std::unordered_set<Outbox*> outboxes_;
};

}  // namespace qvrn

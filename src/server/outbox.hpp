// What one connection's writer has to send: the connection's own responses and the events
// broadcast to every client, kept in the order they arrived.
//
// Both are bounded. A client that falls behind on events loses the oldest (the loss is
// counted); a client whose responses pile up is not read from until its writer has taken
// them (the reader waits in wait_for_room()), so it stalls only itself.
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
// The reader stops taking requests while this many responses, or this many bytes of them,
// wait for the writer.
inline constexpr std::size_t RESPONSE_QUEUE_MAX_LINES = 1024;
inline constexpr std::size_t RESPONSE_QUEUE_MAX_BYTES = std::size_t{1} << 20;

class Outbox {
 public:
  explicit Outbox(const asio::any_io_executor& executor) : work_(executor), room_(executor) {}

  // Reader side.
  void push_response(std::string line);
  // No more responses will come; the writer sends what is queued and ends.
  void close_responses();
  // True while the queued responses reach either bound.
  bool responses_full() const;
  // Returns once the responses are below both bounds, or the writer has ended.
  asio::awaitable<void> wait_for_room();

  // Event side (every connected client's outbox gets every event).
  void push_event(std::shared_ptr<const std::string> line);

  // Writer side.
  struct Batch {
    std::string bytes;              // every queued line, in arrival order
    std::uint64_t lost_events = 0;  // events dropped since the last batch
    bool last = false;              // responses were closed: nothing follows this batch
  };
  // Returns once something is queued or the responses were closed.
  asio::awaitable<void> wait_for_work();
  // Takes everything queued; a write is in flight until write_finished().
  Batch take_all();
  void write_finished();
  // The writer has ended (normally or not); wakes a reader waiting for room.
  void writer_ended();
  bool writer_gone() const { return writer_gone_; }

  // True when everything taken in has been written, or nothing more ever will be.
  bool all_sent() const;

 private:
  // Arrival numbers keep responses and events in the order they came.
  struct Response {
    std::uint64_t seq;
    std::string line;
  };
  struct Event {
    std::uint64_t seq;
    std::shared_ptr<const std::string> line;
  };

  Notifier work_;
  Notifier room_;
  std::deque<Response> responses_;
  std::deque<Event> events_;
  std::size_t response_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::uint64_t lost_ = 0;
  bool closed_ = false;
  bool writing_ = false;
  bool writer_gone_ = false;
};

}  // namespace qvrn

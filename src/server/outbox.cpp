/*
 * Queues one connection's responses and events apart, numbers them from one counter, and merges
 * them when the writer takes a batch. work_ wakes the writer and room_ wakes a reader held back by
 * full responses.
 */
#include "server/outbox.hpp"

#include <utility>

namespace qvrn {

void Outbox::push_response(std::string line) {
  response_bytes_ += line.size();
  responses_.push_back(Response{next_seq_++, std::move(line)});
  work_.notify_all();
}

void Outbox::close_responses() {
  closed_ = true;
  work_.notify_all();
}

bool Outbox::responses_full() const {
  return responses_.size() >= RESPONSE_QUEUE_MAX_LINES ||
         response_bytes_ >= RESPONSE_QUEUE_MAX_BYTES;
}

asio::awaitable<void> Outbox::wait_for_room() {
  while (responses_full() && !writer_gone_) co_await room_.wait();
}

void Outbox::push_event(std::shared_ptr<const std::string> line) {
  if (writer_gone_) return;
  // When full, the oldest event makes way and is counted, to be reported with the next batch.
  if (events_.size() == EVENT_CHANNEL_CAPACITY) {
    events_.pop_front();
    ++lost_;
  }
  events_.push_back(Event{next_seq_++, std::move(line)});
  work_.notify_all();
}

asio::awaitable<void> Outbox::wait_for_work() {
  while (responses_.empty() && events_.empty() && !closed_) co_await work_.wait();
}

Outbox::Batch Outbox::take_all() {
  Batch batch;
  std::size_t size = response_bytes_;
  for (const Event& event : events_) size += event.line->size();
  batch.bytes.reserve(size);
  // Merge the two queues by arrival.
  auto response = responses_.begin();
  auto event = events_.begin();
  while (response != responses_.end() || event != events_.end()) {
    // Lower number first: responses 0 and 3 with events 1 and 2 go out as 0, 1, 2, 3.
    if (event == events_.end() || (response != responses_.end() && response->seq < event->seq)) {
      batch.bytes += response->line;
      ++response;
    } else {
      batch.bytes += *event->line;
      ++event;
    }
  }
  responses_.clear();
  events_.clear();
  response_bytes_ = 0;
  batch.lost_events = std::exchange(lost_, 0);
  batch.last = closed_;
  // Stays set until write_finished, so all_sent is not true while the bytes are still being
  // written.
  writing_ = !batch.bytes.empty();
  room_.notify_all();
  return batch;
}

void Outbox::write_finished() {
  writing_ = false;
}

void Outbox::writer_ended() {
  writer_gone_ = true;
  writing_ = false;
  responses_.clear();
  events_.clear();
  response_bytes_ = 0;
  // Wakes a reader waiting for room, which then sees that the writer is gone.
  room_.notify_all();
}

bool Outbox::all_sent() const {
  return writer_gone_ || (responses_.empty() && events_.empty() && !writing_);
}

}  // namespace qvrn

#include "upload/upload_shared.hpp"

#include <algorithm>

namespace qvrn {

UploadShared::UploadShared(const asio::any_io_executor& executor, EventSink events,
                           std::string upload_id, std::optional<std::string> owner,
                           std::uint64_t size, std::uint32_t parts_total, std::string state_word)
    : upload_id(std::move(upload_id)),
      owner(std::move(owner)),
      size(size),
      parts_total(parts_total),
      events(std::move(events)),
      stop_notification(executor),
      state_word_(std::move(state_word)) {}

void UploadShared::request_stop(bool cancelling) {
  if (cancelling) cancel_.request_stop();
  stop_.request_stop();
  stop_notification.notify_all();
}

void UploadShared::set_state_word(const std::string& word) {
  {
    std::lock_guard lock(word_mutex_);
    state_word_ = word;
  }
  // Emitted after the lock is released, so a sink that reads state_word() does not deadlock.
  events.emit("uploadState", {{"state", word}, {"uploadId", upload_id}});
}

std::string UploadShared::state_word() const {
  std::lock_guard lock(word_mutex_);
  return state_word_;
}

ControlState UploadShared::control() const {
  std::lock_guard lock(control_mutex_);
  return control_;
}

bool UploadShared::is_pausing() const {
  return control().kind == ControlState::Kind::Pausing;
}

bool UploadShared::is_being_cancelled() const {
  return cancelled() || state_word() == "cancelling";
}

void UploadShared::seed_progress(std::uint64_t bytes_done, std::uint32_t parts_done) {
  std::lock_guard lock(progress_mutex_);
  bytes_done_.store(bytes_done);
  parts_done_.store(parts_done);
}

// The caller counts on the returned counter without the lock. Starting the same part again
// replaces its entry, so bytes of the earlier attempt drop out of the snapshot.
std::shared_ptr<std::atomic<std::uint64_t>> UploadShared::start_part(std::uint32_t n) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::lock_guard lock(progress_mutex_);
  in_flight_[n] = counter;
  return counter;
}

void UploadShared::drop_part(std::uint32_t n) {
  std::lock_guard lock(progress_mutex_);
  in_flight_.erase(n);
}

// Adding the length and erasing the counter under one lock keeps a snapshot from counting the part
// twice or not at all.
void UploadShared::commit_part(std::uint32_t n, std::uint64_t length) {
  std::lock_guard lock(progress_mutex_);
  bytes_done_.fetch_add(length);
  parts_done_.fetch_add(1);
  in_flight_.erase(n);
}

ProgressSnapshot UploadShared::progress_snapshot() const {
  std::lock_guard lock(progress_mutex_);
  std::uint64_t moving = 0;
  for (const auto& [n, counter] : in_flight_) moving += counter->load();
  // Capped at the file size: with size 100, 90 bytes done and 15 moving, it reports 100.
  return ProgressSnapshot{std::min(bytes_done_.load() + moving, size), size, parts_done_.load(),
                          parts_total};
}

}  // namespace qvrn

// An upload while it has a task: its stop signals, pause state, state word and progress, which
// its task, run, part workers, progress ticker and the manager's command handlers share.
// Created by the upload manager, which keeps it in its registry until the task ends; held by
// reference counting.
//
// The stop signals and atomics are read and written from any thread. The Notifier and every member
// that emits an event or wakes waiters run on the io thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <asio/any_io_executor.hpp>

#include "async/notifier.hpp"
#include "protocol/event_sink.hpp"
#include "transfer/pause_control.hpp"

namespace qvrn {

struct ProgressSnapshot {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint32_t parts_done = 0;
  std::uint32_t parts_total = 0;
  bool operator==(const ProgressSnapshot&) const = default;
};

class UploadShared {
 public:
  UploadShared(const asio::any_io_executor& executor, EventSink events, std::string upload_id,
               std::optional<std::string> owner, std::uint64_t size, std::uint32_t parts_total,
               std::string state_word = "uploading");

  const std::string upload_id;
  const std::optional<std::string> owner;
  const std::uint64_t size;
  const std::uint32_t parts_total;
  const EventSink events;

  // Stop sending: a pause, a cancel, or a failed part. The run, its part workers and every
  // request and wait of theirs hold this token, so a stop wakes each of them at once.
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stopped() const { return stop_.stop_requested(); }
  // The stop is a cancellation; requested before the stop itself.
  std::stop_token cancel_token() const { return cancel_.get_token(); }
  bool cancelled() const { return cancel_.stop_requested(); }

  std::atomic<bool> finished{false};  // the run has returned; ends the progress ticker
  Notifier stop_notification;         // woken whenever the stop is requested

  // Requests the cancellation when asked, then the stop, then wakes every waiter of
  // stop_notification (io thread).
  void request_stop(bool cancelling = false);

  // Sets the state word and emits uploadState {"state": word, "uploadId": id}.
  void set_state_word(const std::string& word);
  std::string state_word() const;

  ControlState control() const;
  // Runs f(ControlState&) under the control state's lock and returns what f returns.
  template <class F>
  auto with_control(F&& f) {
    std::lock_guard lock(control_mutex_);
    return f(control_);
  }
  bool is_pausing() const;
  // cancel is set or the state word is "cancelling".
  bool is_being_cancelled() const;

  // Progress: seeds the journal's figures.
  void seed_progress(std::uint64_t bytes_done, std::uint32_t parts_done);
  // Part n's in-flight counter, new and at 0 (replacing an older one).
  std::shared_ptr<std::atomic<std::uint64_t>> start_part(std::uint32_t n);
  // Part n's worker ended without recording it.
  void drop_part(std::uint32_t n);
  // Part n is in the journal: its bytes move from in flight to done in one step, so a
  // snapshot never sees them twice or not at all.
  void commit_part(std::uint32_t n, std::uint64_t length);
  // bytesDone = min(done + in flight, size).
  ProgressSnapshot progress_snapshot() const;

 private:
  std::stop_source stop_;
  std::stop_source cancel_;
  mutable std::mutex word_mutex_;
  std::string state_word_;
  mutable std::mutex control_mutex_;
  ControlState control_;
  mutable std::mutex progress_mutex_;
  std::map<std::uint32_t, std::shared_ptr<std::atomic<std::uint64_t>>> in_flight_;
  std::atomic<std::uint64_t> bytes_done_{0};
  std::atomic<std::uint32_t> parts_done_{0};
};

}  // namespace qvrn

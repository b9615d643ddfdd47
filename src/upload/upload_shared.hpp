// An upload while it has a task: its stop flags, pause state, state word and progress, which
// its task, run, part workers, progress ticker and the manager's command handlers share.
// Created by the upload manager, which keeps it in its registry until the task ends; held by
// reference counting.
//
// The atomics are read and written from any thread. The Notifier and every member that
// emits an event or wakes waiters run on the io thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  std::atomic<bool> stop{false};      // stop sending: pause, cancel, or a failed part
  std::atomic<bool> cancel{false};    // the stop is a cancellation
  std::atomic<bool> finished{false};  // the run has returned; ends the progress ticker
  Notifier stop_notification;         // woken whenever stop is set

  // Sets cancel when asked, then stop, then wakes every waiter of stop_notification.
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

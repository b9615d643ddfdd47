// Counts the download threads that are alive, so that the agent can wait for them to
// leave before it exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace qvrn {

class ThreadTracker : public std::enable_shared_from_this<ThreadTracker> {
 public:
  // Held by one thread from just before it starts until its body has returned.
  class Entry {
   public:
    explicit Entry(std::shared_ptr<ThreadTracker> tracker) : tracker_(std::move(tracker)) {}
    Entry(Entry&& other) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (tracker_) tracker_->leave();
    }

   private:
    std::shared_ptr<ThreadTracker> tracker_;
  };

  Entry enter();
  std::size_t alive() const;
  // True once no tracked thread is alive; false when `timeout` passed first.
  bool wait_until_idle(std::chrono::milliseconds timeout) const;

 private:
  void leave();

  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::size_t alive_ = 0;
};

}  // namespace qvrn

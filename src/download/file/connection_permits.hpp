// The connections a download job may have open at once, shared by all its files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvrn {

inline constexpr std::chrono::milliseconds PERMIT_WAIT_SLICE{200};

class ConnectionPermits {
 public:
  explicit ConnectionPermits(unsigned count) : free_(count) {}

  // Waits for a permit in slices of 200 ms, looking at `stop` after each; false when it
  // gave up because `stop` was set.
  bool acquire(const std::atomic<bool>& stop);
  // Takes a permit when one is free, without waiting.
  bool try_acquire();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  unsigned free_;
};

// A permit held until destroyed.
class Permit {
 public:
  explicit Permit(ConnectionPermits& permits) : permits_(&permits) {}
  Permit(Permit&& other) noexcept : permits_(other.permits_) { other.permits_ = nullptr; }
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (permits_ != nullptr) permits_->release();
  }

 private:
  ConnectionPermits* permits_;
};

}  // namespace qvrn

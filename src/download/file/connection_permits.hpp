// The connections a download job may have open at once, shared by all its files.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qvrn {

class ConnectionPermits {
 public:
  explicit ConnectionPermits(unsigned count) : free_(count) {}

  // Waits for a permit; false when `stop` was requested first (the request wakes the wait
  // at once, from any thread).
  bool acquire(const std::stop_token& stop);
  // Takes a permit when one is free, without waiting.
  bool try_acquire();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable_any freed_;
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

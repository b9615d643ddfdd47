// An event channel that keeps every line sent to it, for tests that check events without
// a socket. Safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "protocol/event_sink.hpp"

namespace qvrn::test {

class RecordingChannel final : public EventChannel {
 public:
  void send(std::string line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qvrn::test

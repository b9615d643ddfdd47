// The one path by which any thread reaches the connected clients.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvrn {

// Where event lines go. send() is called from any thread and must never block.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  virtual void send(std::string line) = 0;
};

// A cloneable handle every subsystem publishes events through. emit() builds the event
// line ({"data":…,"event":…,"v":1}) on the calling thread and hands it on without
// waiting; with no client connected the line is dropped.
class EventSink {
 public:
  explicit EventSink(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}

  void emit(std::string_view name, nlohmann::json data) const;

 private:
  std::shared_ptr<EventChannel> channel_;
};

}  // namespace qvrn

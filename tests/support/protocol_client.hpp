// A client of the agent's socket for tests: raw lines, requests and events. Every line the
// agent sends it goes into the protocol transcript (support/protocol_transcript.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/protocol_transcript.hpp"

namespace qvrn::test {

class ProtocolClient {
 public:
  // Connects to the socket at `path`; fails the test when it cannot.
  explicit ProtocolClient(const std::string& path);
  ~ProtocolClient();
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // How long request() and requests_together() wait for each answer line. Answers that
  // write a journal flush it first, and a disk that other tests keep busy can hold a
  // batch of them for seconds; only a lost answer waits this long.
  static constexpr std::chrono::seconds ANSWER_PATIENCE{30};

  // Sends bytes as they are; a failure fails the test.
  void send_raw(const std::string& bytes);
  // Sends what the agent takes; false when it hung up first.
  bool try_send(const std::string& bytes);
  // Sends `pattern` over and over without reading, until the agent has taken nothing for
  // `patience` or `limit` bytes went out; returns the bytes sent. Leaves the socket
  // non-blocking.
  std::size_t send_until_blocked(const std::string& pattern, std::size_t limit,
                                 std::chrono::milliseconds patience = std::chrono::seconds(1));
  // The next line the agent sent (without "\n"), or nullopt at end of input or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the agent closed the connection (end of input) within the time-out, with
  // no further line.
  bool at_end(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Sends {"v":1,"id":…,"method":…,"params":…} and returns the response with that id;
  // events read meanwhile are kept for next_event().
  nlohmann::json request(const std::string& method, nlohmann::json params = nullptr);
  // Sends the requests ({method, params} each; null params are left out) in one write, so
  // that the agent handles them one right after the other, and returns their responses in
  // order; events read meanwhile are kept for next_event().
  std::vector<nlohmann::json> requests_together(
      const std::vector<std::pair<std::string, nlohmann::json>>& calls);
  // hello, checked to succeed.
  void hello();

  // The next event with this name (earlier events of other names are skipped).
  std::optional<nlohmann::json> next_event(
      const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The next event of any name, or nullopt at end of input or time-out.
  std::optional<nlohmann::json> next_any_event(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Shuts down the write direction (the agent then sees end of input).
  void close_write();
  int fd() const { return fd_; }

 private:
  // The next event (queued first, then read) for which `wanted` holds; others are dropped.
  std::optional<nlohmann::json> next_event_where(
      const std::function<bool(const nlohmann::json&)>& wanted, std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buffer_;
  std::deque<nlohmann::json> events_;
  std::uint64_t next_id_ = 1;
  ProtocolTranscript transcript_;
};

}  // namespace qvrn::test

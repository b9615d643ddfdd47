// One connection to the agent's socket: requests and their responses, and the events that
// arrive meanwhile, kept in order. Every wait also watches for Ctrl-C (interrupt.hpp) unless
// the link was told to ignore it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvrnctl {

enum class LinkFailure {
  Unreachable,  // nothing answers on the socket, or the agent went away
  Untrusted,    // the socket's folder, or the process that answers, is not this user's own
  Interrupted,  // Ctrl-C or SIGTERM came first
  Protocol,     // the agent sent something this client does not understand
};

struct LinkError {
  LinkFailure kind;
  std::string message;
};

// A response line as the agent sent it (without "\n") and its parsed form.
struct Reply {
  std::string line;
  nlohmann::json message;

  bool ok() const { return message.value("ok", false); }
  const nlohmann::json& result() const { return message["result"]; }
  std::string error_code() const;
  std::string error_message() const;
};

// An event line as the agent sent it and its parts.
struct Event {
  std::string line;
  std::string name;
  nlohmann::json data;
};

class AgentLink {
 public:
  // Connects to `socket_path` and says hello. Nothing is sent unless the socket's folder
  // passes the agent's own check and the process that answers runs as this user.
  static std::expected<AgentLink, LinkError> open(const std::string& socket_path);

  AgentLink(AgentLink&& other) noexcept;
  AgentLink& operator=(AgentLink&& other) noexcept;
  ~AgentLink();

  // Sends one request and waits (up to 10 s) for the response with its id.
  std::expected<Reply, LinkError> call(std::string_view method,
                                       nlohmann::json params = nlohmann::json::object());

  // The next event, queued or read; nullopt when `timeout` passes first.
  std::expected<std::optional<Event>, LinkError> next_event(std::chrono::milliseconds timeout);

  // After Ctrl-C a command still has requests to make (pausing what it started).
  void ignore_interrupts() { watch_interrupts_ = false; }

  const std::string& socket_path() const { return socket_path_; }

 private:
  AgentLink(int fd, std::string socket_path) : fd_(fd), socket_path_(std::move(socket_path)) {}
  std::expected<void, LinkError> send_line(const std::string& line);
  // The next line, or nullopt when the deadline passes first.
  std::expected<std::optional<std::string>, LinkError> read_line(
      std::chrono::steady_clock::time_point deadline);
  std::expected<void, LinkError> queue_or_return(const std::string& line,
                                                 std::optional<Reply>& reply, std::uint64_t id);

  int fd_ = -1;
  std::string socket_path_;
  std::string buffer_;
  std::deque<Event> events_;
  std::uint64_t next_id_ = 1;
  bool watch_interrupts_ = true;
};

}  // namespace qvrnctl

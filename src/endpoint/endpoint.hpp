// The agent's private socket: resolving and securing its folder, binding it with
// owner-only permissions, detecting an agent that already answers, and removing the
// socket file at exit.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "endpoint/agent_folders.hpp"

namespace qvrn {

// The socket path for `instance`, with its folder created and checked to be private to
// this user. The error is the text logged after "cannot resolve endpoint: ".
std::expected<std::string, std::string> resolve_endpoint(
    const std::optional<std::string>& instance);

// Unlinks the socket file; any failure is logged as "socket cleanup failed: {error}".
void remove_socket_file(const std::string& path);

// A bound, listening socket. Destroying it removes the socket file, then closes the
// listener.
class Endpoint {
 public:
  Endpoint(std::string path, asio::local::stream_protocol::acceptor listener, std::uint32_t uid);
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) = delete;
  ~Endpoint();

  const std::string& path() const { return path_; }
  asio::local::stream_protocol::acceptor& listener() { return listener_; }
  // The agent's real uid, the only peer uid the server lets in.
  std::uint32_t uid() const { return uid_; }

 private:
  std::string path_;
  asio::local::stream_protocol::acceptor listener_;
  std::uint32_t uid_;
  bool owns_file_ = true;
};

struct AlreadyRunning {};
struct BindFailed {
  std::string error;
};
using BindOutcome = std::variant<Endpoint, AlreadyRunning, BindFailed>;

// Binds `path` on `io`. A live agent at the path is left alone (AlreadyRunning); a stale
// socket file is replaced.
BindOutcome bind_endpoint(asio::io_context& io, const std::string& path);

}  // namespace qvrn

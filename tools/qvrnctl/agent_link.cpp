/*
 * Talks to the agent over a Unix socket in JSON lines, one message per line. Opening a link checks
 * the socket's folder, connects, checks the user of the listening process and only then sends
 * hello through the ordinary call path. Both call and next_event pull lines from one receive
 * buffer and hand them to queue_or_return, which puts events in a queue and fills in the response
 * being waited for. Events that arrive during a call therefore stay queued for a later next_event.
 * Failures come back as a LinkError whose kind tells callers what went wrong.
 */
#include "agent_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "endpoint/socket_folder.hpp"
#include "interrupt.hpp"
#include "platform/os_error.hpp"
#include "platform/socket_peer.hpp"
#include "protocol/envelope.hpp"
#include "version.hpp"

namespace qvrnctl {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto CALL_TIMEOUT = std::chrono::seconds(10);
// Far more than any answer of the agent; a longer line means the peer is not the agent.
constexpr std::size_t MAX_INCOMING_LINE = 64 << 20;

LinkError gone(const std::string& path) {
  return {LinkFailure::Unreachable, fmt::format("the agent on {} went away", path)};
}

LinkError no_agent(const std::string& path, const std::string& error) {
  return {LinkFailure::Unreachable, fmt::format("no agent answers on {} ({})", path, error)};
}

// The agent's own check of its socket folder. A folder that is missing or unreadable means
// that no agent answers there.
std::expected<void, LinkError> private_folder(const std::string& socket_path) {
  const std::string folder = std::filesystem::path(socket_path).parent_path().string();
  auto checked = qvrn::check_socket_folder(folder, ::getuid());
  if (checked) return {};
  // A nonzero os_error means the folder could not be examined, which counts as no agent. Zero
  // means it was examined and refused, which is reported as Untrusted.
  if (checked.error().os_error != 0) {
    return std::unexpected(no_agent(socket_path, qvrn::os_error_text(checked.error().os_error)));
  }
  return std::unexpected(LinkError{LinkFailure::Untrusted,
                                   fmt::format("not connecting: {}", checked.error().message)});
}

// Whoever listens on a socket in a private folder should be this user's agent; a process of
// another user is sent nothing, the tokens least of all.
std::expected<void, LinkError> served_by_this_user(int fd, const std::string& socket_path) {
  const std::uint32_t uid = ::getuid();
  auto peer = qvrn::peer_uid(fd);
  // An unknown peer is refused just like a wrong one, so hello is not sent on a guess.
  if (!peer) {
    return std::unexpected(
        LinkError{LinkFailure::Untrusted,
                  fmt::format("cannot tell which user listens on {} ({}); nothing was sent to it",
                              socket_path, peer.error())});
  }
  // The match is exact: for uid 1000, a listener running as root (uid 0) is refused too.
  if (*peer != uid) {
    return std::unexpected(LinkError{
        LinkFailure::Untrusted,
        fmt::format("{} is served by a process of uid {}, not of this user (uid {}); nothing was "
                    "sent to it",
                    socket_path, *peer, uid)});
  }
  return {};
}

}  // namespace

std::string Reply::error_code() const {
  // A response without an error, or with one that is not an object, yields an empty string. The
  // reference is to a temporary copy, which it keeps alive until the function returns.
  const auto& error = message.value("error", json::object());
  return error.is_object() ? error.value("code", "") : "";
}

std::string Reply::error_message() const {
  const auto& error = message.value("error", json::object());
  return error.is_object() ? error.value("message", "") : "";
}

std::expected<AgentLink, LinkError> AgentLink::open(const std::string& socket_path) {
  sockaddr_un address{};
  // The path must leave room for a terminating zero byte, hence >= and not >. With the 108-byte
  // sun_path of Linux, 107 characters still fit. The zero itself comes from the address{}
  // initialisation, since memcpy below copies only the characters.
  if (socket_path.size() >= sizeof address.sun_path) {
    return std::unexpected(LinkError{LinkFailure::Unreachable,
                                     fmt::format("socket path {} is too long", socket_path)});
  }
  if (auto folder = private_folder(socket_path); !folder) return std::unexpected(folder.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(LinkError{LinkFailure::Unreachable, qvrn::last_os_error_text()});
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The text is taken before close, which may overwrite errno.
    const std::string error = qvrn::last_os_error_text();
    ::close(fd);
    return std::unexpected(no_agent(socket_path, error));
  }
  // From here the link owns the descriptor, so the early returns below close it through the
  // destructor.
  AgentLink link(fd, socket_path);
  if (auto trusted = served_by_this_user(fd, socket_path); !trusted) {
    return std::unexpected(trusted.error());
  }
  auto hello = link.call("hello", {{"client", "qvrnctl"},
                                   {"clientVersion", std::string(qvrn::AGENT_VERSION)},
                                   {"protocolVersion", qvrn::PROTOCOL_VERSION}});
  if (!hello) return std::unexpected(hello.error());
  if (!hello->ok()) {
    return std::unexpected(
        LinkError{LinkFailure::Protocol, fmt::format("the agent refused hello: {}: {}",
                                                     hello->error_code(), hello->error_message())});
  }
  return link;
}

AgentLink::AgentLink(AgentLink&& other) noexcept
    : fd_(other.fd_),
      socket_path_(std::move(other.socket_path_)),
      buffer_(std::move(other.buffer_)),
      events_(std::move(other.events_)),
      next_id_(other.next_id_),
      watch_interrupts_(other.watch_interrupts_) {
  // The moved-from link must give up the descriptor, or its destructor would close the socket the
  // new link is using.
  other.fd_ = -1;
}

AgentLink& AgentLink::operator=(AgentLink&& other) noexcept {
  // Without this check, self-assignment would close the link's own socket.
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  socket_path_ = std::move(other.socket_path_);
  buffer_ = std::move(other.buffer_);
  events_ = std::move(other.events_);
  next_id_ = other.next_id_;
  watch_interrupts_ = other.watch_interrupts_;
  return *this;
}

AgentLink::~AgentLink() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, LinkError> AgentLink::send_line(const std::string& line) {
  std::size_t sent = 0;
  while (sent < line.size()) {
    // send may accept part of the line: if 60 of 100 bytes go out, the next round starts at offset
    // 60 with 40 left. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(gone(socket_path_));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::optional<std::string>, LinkError> AgentLink::read_line(
    Clock::time_point deadline) {
  while (true) {
    // Buffered lines are served before the deadline is looked at, so a line already received is
    // returned even when time is up. One recv can bring several lines, and the rest stay in the
    // buffer for later calls.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (buffer_.size() > MAX_INCOMING_LINE) {
      return std::unexpected(LinkError{LinkFailure::Protocol, "the agent sent an endless line"});
    }
    // Recomputed on each round so that partial data or a signal does not extend the wait. The cast
    // truncates, so less than one millisecond left counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd watch[2] = {{fd_, POLLIN, 0}, {interrupt_fd(), POLLIN, 0}};
    const nfds_t count = watch_interrupts_ && interrupt_fd() >= 0 ? 2 : 1;
    const int ready = ::poll(watch, count, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return std::unexpected(gone(socket_path_));
    // Checked before the socket, so an interrupt wins when both are ready.
    if (count == 2 && (watch[1].revents & POLLIN)) {
      return std::unexpected(LinkError{LinkFailure::Interrupted, "interrupted"});
    }
    // After a timeout or EINTR the loop goes round again, and the check of the time left decides
    // whether to stop. Any event on the socket, a hang-up included, goes on to recv, which reports
    // the end of the stream as 0.
    if (ready <= 0 || watch[0].revents == 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(gone(socket_path_));
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<void, LinkError> AgentLink::queue_or_return(const std::string& line,
                                                          std::optional<Reply>& reply,
                                                          std::uint64_t id) {
  // With exceptions turned off, bad input parses to a discarded value, which is not an object.
  // Valid JSON of another kind, such as an array, is refused here as well.
  json message = json::parse(line, nullptr, false);
  if (!message.is_object()) {
    return std::unexpected(
        LinkError{LinkFailure::Protocol, "the agent sent a line that is not JSON"});
  }
  // A string "event" field decides first, so a line that also carries an id is still queued as an
  // event.
  if (auto event = message.find("event"); event != message.end() && event->is_string()) {
    events_.push_back(Event{line, event->get<std::string>(), message.value("data", json())});
    return {};
  }
  // Responses with another id are dropped without an error. If call 3 timed out, its late answer
  // is skipped while call 4 waits for its own.
  const auto answered = message.find("id");
  if (answered != message.end() && answered->is_number_unsigned() &&
      answered->get<std::uint64_t>() == id) {
    reply = Reply{line, std::move(message)};
  }
  return {};
}

std::expected<Reply, LinkError> AgentLink::call(std::string_view method, json params) {
  const std::uint64_t id = next_id_++;
  json request = {{"v", qvrn::PROTOCOL_VERSION},
                  {"id", id},
                  {"method", std::string(method)},
                  {"params", std::move(params)}};
  if (auto sent = send_line(qvrn::json_line(request)); !sent) return std::unexpected(sent.error());
  // One deadline covers the whole wait, starting once the request is sent. A stream of events
  // cannot prolong it.
  const auto deadline = Clock::now() + CALL_TIMEOUT;
  std::optional<Reply> reply;
  while (!reply) {
    auto line = read_line(deadline);
    if (!line) return std::unexpected(line.error());
    if (!*line) {
      return std::unexpected(
          LinkError{LinkFailure::Unreachable, fmt::format("the agent did not answer {}", method)});
    }
    if (auto kept = queue_or_return(**line, reply, id); !kept) return std::unexpected(kept.error());
  }
  return std::move(*reply);
}

std::expected<std::optional<Event>, LinkError> AgentLink::next_event(
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Request ids start at 1, so passing 0 below matches no request of this link, and late responses
  // are discarded while waiting for an event.
  std::optional<Reply> unused;
  while (events_.empty()) {
    auto line = read_line(deadline);
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::nullopt;
    if (auto kept = queue_or_return(**line, unused, 0); !kept) return std::unexpected(kept.error());
  }
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace qvrnctl

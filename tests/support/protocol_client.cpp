/*
 * Speaks JSON, one message a line, over a Unix stream socket on behalf of a test. Sent bytes enter
 * the transcript once the kernel has taken them, and received lines enter it before they are
 * parsed. Requests carry rising ids, and events that turn up while an answer is awaited are queued
 * for the event calls, which search that queue before they read the socket. Nothing reads in the
 * background, so an event is noticed only while some call is reading.
 */
#include "support/protocol_client.hpp"

#include "support/line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

namespace qvrn::test {

using Clock = std::chrono::steady_clock;

ProtocolClient::ProtocolClient(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
    ::close(fd_);
    // Tells connected() and the destructor that no descriptor is held.
    fd_ = -1;
  }
}

ProtocolClient::~ProtocolClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProtocolClient::try_send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would by default
    // end the whole test program.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    // send() may take only part of the bytes, so just that part is recorded and the loop goes on
    // after it.
    transcript_.sent(std::string_view(bytes).substr(sent, static_cast<std::size_t>(n)));
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t ProtocolClient::send_until_blocked(const std::string& pattern, std::size_t limit,
                                               std::chrono::milliseconds patience) {
  if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "fcntl failed: " << std::strerror(errno);
    return 0;
  }
  std::size_t sent = 0;
  while (sent < limit) {
    // Continues where a partial send stopped, so the stream stays an exact repetition: with a
    // 10-byte pattern and 23 bytes sent, the next send starts at offset 3. The pattern must not be
    // empty, as the remainder would divide by zero. The limit is tested between sends, so the
    // total can pass it by less than one pattern: a limit of 15 can end at 20.
    const std::size_t offset = sent % pattern.size();
    const ssize_t n = ::send(fd_, pattern.data() + offset, pattern.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      transcript_.sent(std::string_view(pattern).substr(offset, static_cast<std::size_t>(n)));
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ADD_FAILURE() << "send failed: " << std::strerror(errno);
      break;
    }
    pollfd writable{fd_, POLLOUT, 0};
    // Zero means that no room appeared for the whole of `patience`, which starts again at each
    // wait. Other results go back to send(), which either makes progress or reports the error.
    if (::poll(&writable, 1, static_cast<int>(patience.count())) == 0) break;
  }
  return sent;
}

void ProtocolClient::send_raw(const std::string& bytes) {
  if (!try_send(bytes)) ADD_FAILURE() << "send failed: " << std::strerror(errno);
}

std::optional<std::string> ProtocolClient::read_line(std::chrono::milliseconds timeout) {
  auto line = test::read_line(fd_, buffer_, timeout);
  if (line) transcript_.received(*line);
  return line;
}

bool ProtocolClient::at_end(std::chrono::milliseconds timeout) {
  // Bytes left over from an earlier read are further output, so the answer is no without touching
  // the socket.
  if (!buffer_.empty()) return false;
  pollfd watch{fd_, POLLIN, 0};
  if (::poll(&watch, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, 0);
  // A peer that closes with our bytes unread resets the connection.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

nlohmann::json ProtocolClient::request(const std::string& method, nlohmann::json params) {
  const std::uint64_t id = next_id_++;
  nlohmann::json message{{"v", 1}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  send_raw(message.dump() + "\n");
  while (auto line = read_line(ANSWER_PATIENCE)) {
    auto reply = nlohmann::json::parse(*line);
    if (reply.contains("event")) {
      // Queued rather than dropped, so a test can still ask for an event that overtook the answer.
      // Each line read starts a new ANSWER_PATIENCE wait.
      events_.push_back(std::move(reply));
      continue;
    }
    return reply;
  }
  ADD_FAILURE() << "no response to " << method;
  return nullptr;
}

std::vector<nlohmann::json> ProtocolClient::requests_together(
    const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
  std::string lines;
  std::map<std::uint64_t, std::size_t> slot_of;
  for (const auto& [method, params] : calls) {
    const std::uint64_t id = next_id_++;
    nlohmann::json message{{"v", 1}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    // The right side of an assignment is evaluated first since C++17, so size() is taken before
    // the id is inserted: the first call gets slot 0, the second slot 1.
    slot_of[id] = slot_of.size();
    lines += message.dump() + "\n";
  }
  send_raw(lines);
  // Slots start as null and stay so for requests that get no answer.
  std::vector<nlohmann::json> replies(calls.size());
  std::size_t answered = 0;
  while (answered < calls.size()) {
    auto line = read_line(ANSWER_PATIENCE);
    if (!line) {
      ADD_FAILURE() << "no response to " << calls.size() - answered << " of the requests";
      break;
    }
    auto reply = nlohmann::json::parse(*line);
    if (reply.contains("event")) {
      events_.push_back(std::move(reply));
      continue;
    }
    // Answers may come in any order, and the id leads each to its caller's slot. A reply without
    // an id looks up 0, which is never in the map because ids start at 1.
    auto slot = slot_of.find(reply.value("id", std::uint64_t{0}));
    if (slot == slot_of.end()) continue;
    replies[slot->second] = std::move(reply);
    ++answered;
  }
  return replies;
}

void ProtocolClient::hello() {
  auto reply = request("hello", {{"client", "test"}, {"clientVersion", "1"}});
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
}

std::optional<nlohmann::json> ProtocolClient::next_event_where(
    const std::function<bool(const nlohmann::json&)>& wanted, std::chrono::milliseconds timeout) {
  // Queued events arrived before anything still unread, so they are tried first, oldest first,
  // even with a zero time-out.
  while (!events_.empty()) {
    auto event = std::move(events_.front());
    events_.pop_front();
    if (wanted(event)) return event;
  }
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Each read gets only the time left, so a stream of unwanted events cannot stretch the wait
    // beyond `timeout`.
    auto line =
        read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) return std::nullopt;
    auto message = nlohmann::json::parse(*line);
    // A response read here is dropped too, so collect outstanding answers before waiting for
    // events.
    if (message.contains("event") && wanted(message)) return message;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> ProtocolClient::next_any_event(std::chrono::milliseconds timeout) {
  return next_event_where([](const nlohmann::json&) { return true; }, timeout);
}

std::optional<nlohmann::json> ProtocolClient::next_event(const std::string& name,
                                                         std::chrono::milliseconds timeout) {
  return next_event_where([&](const nlohmann::json& e) { return e.value("event", "") == name; },
                          timeout);
}

// Only sending ends; answers and events can still be read afterwards.
void ProtocolClient::close_write() {
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace qvrn::test

/*
 * Hands out one line at a time from a buffer the caller keeps between calls, and polls the
 * descriptor only when that buffer holds no complete line.
 */
#include "support/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

namespace qvrn::test {

std::optional<std::string> read_line(int fd, std::string& buffer,
                                     std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Tested after the buffer, so even a zero time-out returns a line that is already there.
    if (left.count() <= 0) return std::nullopt;
    pollfd watch{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check.
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace qvrn::test

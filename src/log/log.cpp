#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/os_error.hpp"

namespace qvrn {
namespace {

std::mutex stderr_lock;
std::mutex stdout_lock;

// Writes all of `bytes` to `fd`, retrying short and interrupted writes. Returns 0 or errno.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void write_stderr(std::string line) {
  std::lock_guard lock(stderr_lock);
  write_all(STDERR_FILENO, line);
}

}  // namespace

void log_line(std::string_view text) {
  std::string line;
  line.reserve(LOG_PREFIX.size() + text.size() + 1);
  line.append(LOG_PREFIX).append(text).push_back('\n');
  write_stderr(std::move(line));
}

void log_raw_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  write_stderr(std::move(line));
}

void write_stdout_line(std::string_view line) {
  int err;
  {
    std::lock_guard lock(stdout_lock);
    err = write_all(STDOUT_FILENO, line);
  }
  if (err != 0) log_line("stdout write failed: " + os_error_text(err));
}

}  // namespace qvrn

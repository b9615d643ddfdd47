/*
 * Diagnostics are assembled into one string before the lock is taken, so a single write_all call
 * covers the prefix, text and newline.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/file_io.hpp"
#include "platform/os_error.hpp"

namespace qvrn {
namespace {

std::mutex stderr_lock;
std::mutex stdout_lock;

void write_stderr(std::string line) {
  std::lock_guard lock(stderr_lock);
  (void)write_all(STDERR_FILENO, line);  // nowhere left to report a failure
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
  std::expected<void, int> written;
  {
    std::lock_guard lock(stdout_lock);
    written = write_all(STDOUT_FILENO, line);
  }
  // Runs after the inner block has released stdout_lock, so the two locks are never held together
  // and a slow standard error does not hold up standard output.
  if (!written) log_line("stdout write failed: " + os_error_text(written.error()));
}

}  // namespace qvrn

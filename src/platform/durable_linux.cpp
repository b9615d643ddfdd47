/*
 * The two public calls differ only in the system call and label they pass to flush, which shares
 * one process-wide set of labels already logged.
 */
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "log/log.hpp"
#include "platform/durable.hpp"
#include "platform/os_error.hpp"

namespace qvrn {
namespace {

// The flavours whose refusal has been logged in this process.
std::mutex logged_mutex;
std::set<std::string> logged_flavours;

int retry_interrupted(int (*call)(int), int fd) {
  int rc;
  do {
    rc = call(fd);
  } while (rc != 0 && errno == EINTR);
  // errno is read only after a failure, since a successful call need not reset it.
  return rc == 0 ? 0 : errno;
}

std::expected<void, int> flush(int fd, int (*primary)(int), const char* flavour) {
  const int err = retry_interrupted(primary, fd);
  if (err == 0) return {};
  if (err != EINVAL && err != ENOTTY && err != ENOTSUP) return std::unexpected(err);
  bool first;
  {
    std::lock_guard lock(logged_mutex);
    // Testing and recording the label is one step under the lock, so two threads cannot both log
    // it; the lock is released before log_line writes.
    first = logged_flavours.insert(flavour).second;
  }
  if (first) {
    log_line(std::string("durable: this volume refused ") + flavour + " (" + os_error_text(err) +
             "); using fsync instead (logged once)");
  }
  const int fallback = retry_interrupted(::fsync, fd);
  // The caller gets the error of the fallback, not the refusal that led to it.
  if (fallback != 0) return std::unexpected(fallback);
  return {};
}

}  // namespace

// F_BARRIERFSYNC's Linux stand-in is fdatasync; F_FULLFSYNC's is fsync.
std::expected<void, int> sync_barrier(int fd) {
  return flush(fd, ::fdatasync, "F_BARRIERFSYNC");
}
std::expected<void, int> sync_full(int fd) {
  return flush(fd, ::fsync, "F_FULLFSYNC");
}

}  // namespace qvrn

/*
 * Streams one range of a file to the object store and sorts each failure into a PartError kind.
 * put_part examines and opens the source before it sends anything, then gives the HTTP client two
 * callbacks, one that reads the next chunk and one that rewinds for a resend. Both work on the
 * same file position, remaining count and progress counter. After the exchange, the order of the
 * checks decides which cause is reported: a stop first, then a read error, then the transport,
 * then the status.
 */
#include "upload/api/part_put.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "upload/journal/upload_journal.hpp"

namespace qvrn {
namespace {

constexpr std::string_view UPLOAD_STOPPED = "upload stopped";

PartError local(const std::string& what, int err) {
  return PartError{PartError::Kind::Local, 0, "", what + ": " + os_error_text(err)};
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Characters other than ASCII letters and digits are skipped and do not end the code, so
// "<Code>Slow-Down</Code>" gives "SlowDown". The length limit counts the characters kept.
std::string object_store_code(std::string_view body) {
  const auto open = body.find("<Code>");
  if (open == std::string_view::npos) return "";
  const auto start = open + 6;
  const auto close = body.find("</Code>", start);
  if (close == std::string_view::npos) return "";
  std::string code;
  for (char c : body.substr(start, close - start)) {
    if (code.size() == OBJECT_STORE_CODE_CHARS) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      code.push_back(c);
  }
  return code;
}

// A failed call leaves in `progress` what it has counted; only the rewind callback takes bytes
// back out.
std::expected<std::string, PartError> put_part(
    const HttpClient& client, const std::string& url, const std::filesystem::path& source,
    const SourceFacts& expected, const PartRange& range, std::atomic<std::uint64_t>& progress,
    const std::stop_token& stop, BandwidthLimiter& limiter, const DatalessQuery& is_dataless) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(local("stat source", errno));
  if (is_dataless(st)) {
    log_line("part " + std::to_string(range.part_number) +
             ": the source is evicted (only in the cloud)");
    return std::unexpected(PartError{PartError::Kind::Evicted});
  }
  auto opened = SourceFile::open(source, expected);
  if (!opened) {
    if (opened.error().problem == SourceFile::Problem::Changed) {
      log_line("part " + std::to_string(range.part_number) +
               ": the source is no longer the file the upload started from");
      return std::unexpected(PartError{PartError::Kind::Changed});
    }
    return std::unexpected(PartError{PartError::Kind::Local, 0, "", opened.error().text});
  }
  const int fd = opened->fd();
  // The callback reads from the descriptor's current position, so it has to stand at the start of
  // the part first.
  if (::lseek(fd, static_cast<off_t>(range.offset), SEEK_SET) < 0) {
    return std::unexpected(local("seek source", errno));
  }

  std::mutex failure_mutex;
  // Keeps the read callback's own error, so that it can be reported as Local whatever the client
  // makes of the aborted body.
  std::optional<std::string> read_failure;
  // Bytes of the part still to be handed over. After each successful callback the file position is
  // range.offset + (range.length - left), which the rewind relies on too.
  std::uint64_t left = range.length;
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.stop = stop;
  request.body_source =
      BodySource{range.length,
                 [&](char* buffer, std::size_t max) -> std::expected<std::size_t, std::string> {
                   if (stop.stop_requested()) return std::unexpected(std::string(UPLOAD_STOPPED));
                   if (left == 0) return 0;
                   // Bounded by the buffer, by the part, so that no byte of the next part is read,
                   // and by INT_MAX for a single read.
                   const std::size_t want =
                       static_cast<std::size_t>(std::min<std::uint64_t>({max, left, INT_MAX}));
                   ssize_t got;
                   do {
                     got = ::read(fd, buffer, want);
                   } while (got < 0 && errno == EINTR);
                   if (got < 0) {
                     const std::string text = os_error_text(errno);
                     std::lock_guard lock(failure_mutex);
                     read_failure = text;
                     return std::unexpected(text);
                   }
                   // Charged with what read returned, which can be less than `want`.
                   if (!limiter.acquire(static_cast<std::uint64_t>(got), stop)) {
                     return std::unexpected(std::string(UPLOAD_STOPPED));
                   }
                   left -= static_cast<std::uint64_t>(got);
                   progress.fetch_add(static_cast<std::uint64_t>(got));
                   return static_cast<std::size_t>(got);
                 },
                 // A resend (the reused connection was dead) starts again at `offset`: the bytes
                 // after it were never delivered, so they leave the progress count too.
                 [&](std::uint64_t offset) -> std::expected<void, std::string> {
                   if (::lseek(fd, static_cast<off_t>(range.offset + offset), SEEK_SET) < 0) {
                     return std::unexpected("seek source: " + os_error_text(errno));
                   }
                   // With a length of 100 and 40 left, 60 were handed over. A rewind to 50 takes
                   // 10 off the progress and sets `left` to 50; a rewind to 0 takes off all 60.
                   const std::uint64_t handed = range.length - left;
                   if (handed > offset) progress.fetch_sub(handed - offset);
                   left = range.length - offset;
                   return {};
                 }};

  auto response = client.send_for_text(request, TEXT_BODY_LIMIT_BYTES);
  // A success status outlasts the stop, because the store already has the part and its ETag is
  // still of use. An error status or a transport failure after a stop counts as Cancelled.
  if (stop.stop_requested() && !(response && response->head.status < 400)) {
    return std::unexpected(PartError{PartError::Kind::Cancelled});
  }
  {
    std::lock_guard lock(failure_mutex);
    // Looked at before the response, since a failed read breaks off the body and would otherwise
    // pass for a network error.
    if (read_failure) {
      return std::unexpected(
          PartError{PartError::Kind::Local, 0, "", "read source: " + *read_failure});
    }
  }
  if (!response)
    return std::unexpected(PartError{PartError::Kind::Network, 0, "", response.error().message()});
  const long status = response->head.status;
  if (status < 400) {
    // An absent header becomes an empty string and fails the check below, as a Status error that
    // carries the success status.
    const std::string etag(trim(response->head.header("etag").value_or("")));
    // An ETag longer than a journal records is no usable one.
    if (etag.empty() || etag.size() > MAX_PART_ETAG_BYTES) {
      return std::unexpected(
          PartError{PartError::Kind::Status, status, "no ETag on the part response"});
    }
    return etag;
  }
  // An unreadable error body is only logged; the status is still reported, with an empty code.
  std::string body;
  if (response->body) {
    body = *response->body;
  } else {
    log_line("part " + std::to_string(range.part_number) + ": unreadable " +
             std::to_string(status) + " body: " + response->body.error());
  }
  return std::unexpected(PartError{PartError::Kind::Status, status, object_store_code(body)});
}

}  // namespace qvrn

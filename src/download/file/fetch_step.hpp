// What one request, one chunk or one phase of a file's fetch came to, and the rules that
// turn a response's status and encoding into one. Internal to the fetcher (fetcher.hpp).
#pragma once

#include <string>
#include <utility>

#include "download/file/fetch_outcome.hpp"
#include "http/http_client.hpp"

namespace qvrn {

// A step carries a text only when it ended in one of three ways, each with its own field:
// a Transient step its `error` (what went wrong, for the retry's log line and the give-up
// message), a Restart its `reason` (why the file starts again from zero), a Failed step
// the `failure` kind and `message` its FetchOutcome reports. Every other field is empty.
struct FetchStep {
  enum class Is { Ok, Transient, Restart, RangeFallback, Failed, Cancelled };
  Is is = Is::Ok;
  std::string error;     // Transient: what went wrong
  std::string reason;    // Restart: why the file starts over
  std::string failure;   // Failed: the wire kind
  std::string message;   // Failed: the message
  bool network = false;  // Transient: no response, or the body broke off

  static FetchStep ok() { return {}; }
  static FetchStep transient(std::string error, bool network) {
    return {.is = Is::Transient, .error = std::move(error), .network = network};
  }
  static FetchStep restart(std::string reason) {
    return {.is = Is::Restart, .reason = std::move(reason)};
  }
  static FetchStep fallback() { return {.is = Is::RangeFallback}; }
  static FetchStep failed(std::string kind, std::string message) {
    return {.is = Is::Failed, .failure = std::move(kind), .message = std::move(message)};
  }
  static FetchStep cancelled() { return {.is = Is::Cancelled}; }
  // Failed with diskFull (ENOSPC, EDQUOT) or diskWrite, "{context}: {error}".
  static FetchStep disk_failure(const char* context, int err);
};

// The rule for error statuses (400 and above): 416 restarts the file, 403 and 404 fail it
// (urlExpired, notFound), 408, 429, 500, 502 to 504 and 506 to 599 are transient, and any
// other fails it as httpError.
FetchStep status_step(long status);

// Failed (badResponse) when the response is compressed: a Content-Encoding other than
// "identity" (in any case) or empty.
FetchStep check_encoding(const ResponseHead& head);

// The Failed FetchOutcome of a Failed step: its kind and message. A Restart passed here
// (the one that ends an empty file's fetch, HTTP 416) gives no kind and its reason.
FetchOutcome failed_outcome(const FetchStep& step);

}  // namespace qvrn

/*
 * Sorts an HTTP status, a response's encoding or a disk error into the step that decides whether a
 * request is repeated, the file started again or the fetch failed, and turns the step that ends a
 * fetch into its outcome.
 */
#include "download/file/fetch_step.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qvrn {
namespace {

// The casts to unsigned char are needed because tolower is undefined for a negative value, which a
// header byte above 127 has where char is signed.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

FetchStep FetchStep::disk_failure(const char* context, int err) {
  FetchOutcome failed = FetchOutcome::disk_failure(context, err);
  return FetchStep::failed(std::move(failed.failure), std::move(failed.message));
}

FetchStep status_step(long status) {
  const std::string http = "HTTP " + std::to_string(status);
  if (status == 416) return FetchStep::restart("the file's size changed (HTTP 416)");
  if (status == 403)
    return FetchStep::failed("urlExpired", "the download link expired or was refused (HTTP 403)");
  if (status == 404)
    return FetchStep::failed("notFound", "the file is no longer in storage (HTTP 404)");
  // 503, for example, gives a Transient step with the error "HTTP 503" and network false, since a
  // response did arrive. 501 and 505 lie outside the listed values and end as httpError.
  const bool transient = status == 408 || status == 429 || status == 500 || status == 502 ||
                         status == 503 || status == 504 || (status >= 506 && status <= 599);
  return transient ? FetchStep::transient(http, false) : FetchStep::failed("httpError", http);
}

FetchStep check_encoding(const ResponseHead& head) {
  auto encoding = head.header("content-encoding");
  if (encoding && !encoding->empty() && !iequals(*encoding, "identity")) {
    return FetchStep::failed("badResponse", "the server compressed a byte range");
  }
  return FetchStep::ok();
}

FetchOutcome failed_outcome(const FetchStep& step) {
  // A Restart that ends the fetch (HTTP 416 to an empty file's GET) reports its reason.
  return FetchOutcome{FetchOutcome::Kind::Failed, 0, step.failure,
                      step.is == FetchStep::Is::Restart ? step.reason : step.message};
}

}  // namespace qvrn

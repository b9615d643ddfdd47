/*
 * Turns errors from API calls and worker threads into the code, message and resumable flag that
 * clients see. A stop is reported as "cancelled", apart from real failures.
 */
#include "upload/upload_failure.hpp"

#include "log/log.hpp"

namespace qvrn {

UploadFailure failure_from_api_error(const ApiError& error) {
  // Tested before the kind, which would otherwise report a deliberate stop as a failure.
  if (error.stopped) return cancelled_failure();
  const std::string with_status = std::to_string(error.status) + ": " + error.message;
  switch (error.kind) {
    case ApiError::Kind::Unauthorized:
      return {"unauthorized", error.message, true};
    case ApiError::Kind::Rejected:
      // A 404 with message "gone" gives "404: gone" and resumable false; a 409 stays resumable.
      return {"serverRejected", with_status, error.status != 404};
    case ApiError::Kind::Server:
      return {"serverError", with_status, true};
    case ApiError::Kind::Network:
      return {"network", error.message, true};
    case ApiError::Kind::BadResponse:
      return {"badResponse", error.message, true};
  }
  return {"internal", error.message, true};
}

UploadFailure blocking_task_failure(const std::string& error) {
  // The detail goes to the log only; clients get fixed text.
  log_line("upload worker failed: " + error);
  return {"internal", "an upload worker failed", true};
}

UploadFailure stopped_waiting_for_network() {
  return {"cancelled", "stopped while waiting for the network", true};
}

UploadFailure cancelled_failure() {
  return {"cancelled", "cancelled", true};
}

}  // namespace qvrn

// Why an upload step failed, as clients see it in a failed uploadState, and how the errors
// of the layers below become one.
#pragma once

#include <string>

#include "upload/api/upload_api.hpp"

namespace qvrn {

struct UploadFailure {
  std::string code;  // a short camelCase word, e.g. "serverError"
  std::string message;
  bool resumable = true;
  bool operator==(const UploadFailure&) const = default;
};

// Unauthorized → "unauthorized"; Rejected(404) → "serverRejected", not resumable; other
// Rejected → "serverRejected"; Server → "serverError"; Network → "network"; BadResponse →
// "badResponse". Statuses lead the message as "{status}: {message}". A call its stop flag
// ended is cancelled_failure: the run is stopping, and nothing failed.
UploadFailure failure_from_api_error(const ApiError& error);

// A blocking task that ended abnormally: logs "upload worker failed: {error}" and gives
// {"internal", "an upload worker failed", true}.
UploadFailure blocking_task_failure(const std::string& error);

// {"cancelled", "stopped while waiting for the network", true}
UploadFailure stopped_waiting_for_network();

// {"cancelled", "cancelled", true}
UploadFailure cancelled_failure();

}  // namespace qvrn

// The protocol's error codes; their text is what goes on the wire.
#pragma once

#include <string>
#include <string_view>

namespace qvrn {

enum class ErrorCode {
  BadRequest,
  UnsupportedVersion,
  UnknownMethod,
  InvalidParams,
  HelloRequired,
  LineTooLong,
  NoSession,
  UploadUnavailable,
  UploadNotFound,
  UploadBusy,
  SourceUnreadable,
  SourceChanged,
  SessionMismatch,
  UnknownJob,
  Busy,
  Internal,
  JobEnded,
};

std::string_view error_code_text(ErrorCode code);

// A handler's failure: a code and a short message for the client.
struct HandlerError {
  ErrorCode code;
  std::string message;
};

}  // namespace qvrn

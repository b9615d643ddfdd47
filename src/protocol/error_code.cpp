/*
 * Maps each error code to the fixed text that clients receive. The returned views point at string
 * literals, so they stay valid for the life of the program.
 */
#include "protocol/error_code.hpp"

namespace qvrn {

std::string_view error_code_text(ErrorCode code) {
  // There is no default case, so a compiler that checks enum switches can point out an enumerator
  // added without a text.
  switch (code) {
    case ErrorCode::BadRequest:
      return "badRequest";
    case ErrorCode::UnsupportedVersion:
      return "unsupportedVersion";
    case ErrorCode::UnknownMethod:
      return "unknownMethod";
    case ErrorCode::InvalidParams:
      return "invalidParams";
    case ErrorCode::HelloRequired:
      return "helloRequired";
    case ErrorCode::LineTooLong:
      return "lineTooLong";
    case ErrorCode::NoSession:
      return "noSession";
    case ErrorCode::UploadUnavailable:
      return "uploadUnavailable";
    case ErrorCode::UploadNotFound:
      return "uploadNotFound";
    case ErrorCode::UploadBusy:
      return "uploadBusy";
    case ErrorCode::SourceUnreadable:
      return "sourceUnreadable";
    case ErrorCode::SourceChanged:
      return "sourceChanged";
    case ErrorCode::SessionMismatch:
      return "sessionMismatch";
    case ErrorCode::UnknownJob:
      return "unknownJob";
    case ErrorCode::Busy:
      return "busy";
    case ErrorCode::Internal:
      return "internal";
    case ErrorCode::JobEnded:
      return "jobEnded";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "internal";
}

}  // namespace qvrn

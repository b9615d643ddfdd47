/*
 * Builds the failed outcome for a disk error, telling a full disk or exhausted quota from other
 * write errors.
 */
#include "download/file/fetch_outcome.hpp"

#include <cerrno>

#include "platform/os_error.hpp"

namespace qvrn {

FetchOutcome FetchOutcome::disk_failure(const char* context, int err) {
  const bool full = err == ENOSPC || err == EDQUOT;
  return FetchOutcome{Kind::Failed, 0, full ? "diskFull" : "diskWrite",
                      std::string(context) + ": " + os_error_text(err)};
}

}  // namespace qvrn

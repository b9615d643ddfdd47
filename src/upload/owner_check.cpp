/*
 * Gates an upload's service calls on the current session, handing out its credentials only after
 * the user and then the API origin match. The session source is asked anew on each call, so a
 * sign-in change shows at the next check.
 */
#include "upload/owner_check.hpp"

namespace qvrn {

std::expected<ApiCredentials, UploadFailure> owner_check(const SessionSource& session,
                                                         const std::optional<std::string>& owner,
                                                         const std::string& api_origin) {
  auto credentials = session();
  if (!credentials) return std::unexpected(UploadFailure{"noSession", credentials.error(), true});
  if (credentials->user_id != owner) {
    return std::unexpected(
        UploadFailure{"sessionMismatch", std::string(OTHER_OWNER_MESSAGE), true});
  }
  // Tokens of one service must never reach another one's upload calls.
  if (credentials->api.api_origin != api_origin) {
    return std::unexpected(
        UploadFailure{"sessionMismatch", std::string(OTHER_ORIGIN_MESSAGE), true});
  }
  return credentials->api;
}

}  // namespace qvrn

// Who may make the service calls of an upload: the signed-in user who owns it, with a
// session for the service the upload was started with.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "upload/api/upload_api.hpp"
#include "upload/upload_failure.hpp"

namespace qvrn {

// The session as the upload side sees it: what a service call needs, and whose it is.
struct SessionCredentials {
  ApiCredentials api;
  std::optional<std::string> user_id;  // the access token's "sub"
};

// The current session, taken afresh for every call; the error is the no-session message
// ("call setSession first", "setSession needs a deviceId before uploads can run").
using SessionSource = std::function<std::expected<SessionCredentials, std::string>()>;

// Who is signed in, for deciding which journals are the session's: nullopt without a
// session; otherwise the access token's user id (absent when the token names none). Unlike
// SessionSource it needs no device id.
struct SessionOwner {
  std::optional<std::string> user_id;
};
using SessionOwnerSource = std::function<std::optional<SessionOwner>()>;

inline constexpr std::string_view OTHER_OWNER_MESSAGE =
    "another account is signed in — this upload waits for its owner";
inline constexpr std::string_view OTHER_ORIGIN_MESSAGE =
    "the session is for another service — this upload waits for a session of its own";

// The session's credentials when its user is the owner (both absent, or both present and
// equal) and its API origin is the upload's. No session: {"noSession", message, true};
// another user: {"sessionMismatch", OTHER_OWNER_MESSAGE, true}; another origin:
// {"sessionMismatch", OTHER_ORIGIN_MESSAGE, true}.
std::expected<ApiCredentials, UploadFailure> owner_check(const SessionSource& session,
                                                         const std::optional<std::string>& owner,
                                                         const std::string& api_origin);

}  // namespace qvrn

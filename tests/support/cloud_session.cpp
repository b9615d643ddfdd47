/*
 * Builds upload credentials from the fake cloud's options and origin, and wraps them in a callable
 * session source.
 */
#include "support/cloud_session.hpp"

#include <expected>
#include <utility>

namespace qvrn::test {

ApiCredentials credentials_for(const FakeCloud& cloud) {
  return ApiCredentials{cloud.options().access_token, cloud.origin(), cloud.options().device_id};
}

SessionSource session_source_for(const FakeCloud& cloud, std::string user_id) {
  // The cloud is captured by reference, so its options are read afresh at each call.
  return [&cloud, user_id = std::move(user_id)] {
    return std::expected<SessionCredentials, std::string>(
        SessionCredentials{credentials_for(cloud), user_id});
  };
}

}  // namespace qvrn::test

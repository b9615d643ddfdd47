// A session signed in to the fake cloud, as the upload code is handed it.
#pragma once

#include <string>

#include "support/cloud/fake_cloud.hpp"
#include "upload/api/upload_api.hpp"
#include "upload/owner_check.hpp"

namespace qvrn::test {

// The access token and device id `cloud` takes, at its origin.
ApiCredentials credentials_for(const FakeCloud& cloud);

// A session source that answers credentials_for(cloud) for the user `user_id` at every
// call. `cloud` must outlive it.
SessionSource session_source_for(const FakeCloud& cloud, std::string user_id = "user-1");

}  // namespace qvrn::test

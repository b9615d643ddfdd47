// What the upload manager hands one run of an upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async/semaphore.hpp"
#include "http/http_client.hpp"
#include "platform/file_flags.hpp"
#include "platform/file_system.hpp"
#include "transfer/bandwidth_limiter.hpp"
#include "transfer/connectivity.hpp"
#include "upload/journal/upload_journal.hpp"
#include "upload/owner_check.hpp"
#include "upload/retry_policy.hpp"
#include "upload/urls/url_batches.hpp"

namespace qvrn {

struct RunContext {
  // The journal header as read or created. The run stores the service's file id and name
  // in it after initiate, so the manager's later header writes keep them.
  UploadHeader header;
  std::map<std::uint32_t, std::string> recorded;  // the journal's parts: number -> ETag
  std::optional<std::filesystem::path> journal_folder;
  // Where the journal is written.
  std::shared_ptr<FileSystem> files = borrowed(real_file_system());
  std::shared_ptr<const HttpClient> client;  // null when it could not be made
  std::shared_ptr<BandwidthLimits> limits;   // parts go through the upload direction
  std::shared_ptr<Connectivity> network;
  SessionSource session;
  DatalessQuery is_dataless = system_is_dataless;
  // The attempts and back-off of part retries; tests shorten the waits.
  RetryBackoff retries = PART_RETRIES;
  // The slots that every upload of the agent shares (MAX_BLOCKING_CALLS_IN_FLIGHT): each part
  // PUT, and each stretch of service calls before the parts and at the end, holds one.
  // Runs wait for them in the order of `start_rank`, lower first. Null: no shared bound.
  std::shared_ptr<AsyncSemaphore> slots;
  std::uint64_t start_rank = 0;

  ServiceAccess service_access() const {
    return ServiceAccess{client, network, session, header.user_id, header.api_origin};
  }
};

}  // namespace qvrn

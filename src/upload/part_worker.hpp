// Sending one part: attempts with back-off, re-signing after 403, parking while the
// network is down, and recording the part in the journal before it counts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "upload/run_context.hpp"
#include "upload/upload_failure.hpp"
#include "upload/upload_shared.hpp"
#include "upload/urls/url_batches.hpp"

namespace qvrn {

struct SentPart {
  std::uint32_t part_number = 0;
  std::string etag;
  bool operator==(const SentPart&) const = default;
};

using PartOutcome = std::expected<SentPart, UploadFailure>;

// Sends part n of the run's upload (the header must carry its serverFileId) until the
// journal records it, the attempts run out, or the upload stops. Logs each retry as
// "upload {id} part {n} attempt {a} failed ({error}); retrying in {delay}" and each
// re-sign as "upload {id} part {n}: URL refused (403), re-signing". A part the store
// accepted is recorded even when the upload stopped meanwhile, and before the worker
// waits for the part-URL cache to mark it sent; bytesDone and partsDone move only after
// its journal line is durable.
asio::awaitable<PartOutcome> part_worker(std::shared_ptr<UploadShared> shared,
                                         std::shared_ptr<const RunContext> ctx,
                                         std::shared_ptr<SharedUrlCache> cache, std::uint32_t n);

}  // namespace qvrn

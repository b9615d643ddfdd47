// Sending one part of a source file to the object store at its presigned URL.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/http_client.hpp"
#include "platform/file_flags.hpp"
#include "transfer/bandwidth_limiter.hpp"
#include "upload/plan/part_plan.hpp"
#include "upload/source_file.hpp"

namespace qvrn {

inline constexpr std::size_t OBJECT_STORE_CODE_CHARS = 64;

struct PartError {
  enum class Kind {
    Status,     // an error status from the store (code from its XML body), or a success without an
                // ETag
    Network,    // no HTTP response
    Local,      // the source could not be examined, opened, positioned or read
    Evicted,    // the source's data is only in the cloud
    Changed,    // the source is no longer the regular file the upload started from
    Cancelled,  // the stop flag was set while the PUT ran
  };
  Kind kind;
  long status = 0;
  std::string code = "";  // Status
  std::string message;    // Network, Local
  bool operator==(const PartError&) const = default;
};

// PUTs range.length bytes of `source` from range.offset to `url`, streamed straight from
// the file with an exact Content-Length; each chunk is read, then cleared with `limiter`,
// then counted into `progress`, then handed to the client. Returns the store's ETag,
// trimmed of surrounding white space and otherwise unchanged (quotes included); one longer
// than MAX_PART_ETAG_BYTES counts as none.
//
// Before anything is sent: a source whose data is only in the cloud is Evicted (without
// opening it, which would fetch it); the source is opened as SourceFile::open does, and
// one that is not a regular file of `expected` size and modification time (the journal's)
// is Changed. A stop requested of `stop` ends the exchange at once, whatever it waits for,
// as Cancelled (unless the store had already accepted the part).
std::expected<std::string, PartError> put_part(
    const HttpClient& client, const std::string& url, const std::filesystem::path& source,
    const SourceFacts& expected, const PartRange& range, std::atomic<std::uint64_t>& progress,
    const std::stop_token& stop, BandwidthLimiter& limiter,
    const DatalessQuery& is_dataless = system_is_dataless);

// The text of the first <Code>…</Code> in an object-store error body: ASCII letters and
// digits only, at most 64 of them; "" when there is none.
std::string object_store_code(std::string_view body);

}  // namespace qvrn

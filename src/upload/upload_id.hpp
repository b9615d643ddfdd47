// Upload ids: the lower-case hexadecimal form, without leading zeros, of a keyed hash of
// the current time in milliseconds.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace qvrn {

// Attempts before new_upload_id gives up (each hashes another millisecond value).
inline constexpr int UPLOAD_ID_ATTEMPTS = 1000;

struct NewUploadId {
  std::string id;
  std::uint64_t hashed_ms = 0;  // the millisecond value whose hash it is
};

// The id of `from_ms`; while `taken` says an id is in use, the id of the next millisecond
// value, and so on. Fails with the keyed hash's error, or when every attempt was taken.
std::expected<NewUploadId, std::string> new_upload_id(
    std::uint64_t from_ms, const std::function<bool(const std::string&)>& taken);

// The ids of one agent's new uploads: never the same one twice, however many uploads start
// in one millisecond and however soon the earlier ones end, since each search begins past
// the last millisecond value hashed. Not thread-safe.
class UploadIds {
 public:
  // The id of an upload started at `now_ms`, passing over those `taken` says are in use
  // (an older agent's journals). Fails as new_upload_id does.
  std::expected<std::string, std::string> next(
      std::uint64_t now_ms, const std::function<bool(const std::string&)>& taken);

 private:
  std::uint64_t next_ms_ = 0;
};

}  // namespace qvrn

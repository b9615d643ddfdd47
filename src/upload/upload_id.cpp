/*
 * Derives upload ids by hashing millisecond values, stepping forward past ids in use. UploadIds
 * remembers where the last search ended.
 */
#include "upload/upload_id.hpp"

#include <algorithm>
#include <cstdio>

#include "upload/keyed_hash.hpp"

namespace qvrn {

std::expected<NewUploadId, std::string> new_upload_id(
    std::uint64_t from_ms, const std::function<bool(const std::string&)>& taken) {
  for (int attempt = 0; attempt < UPLOAD_ID_ATTEMPTS; ++attempt) {
    const std::uint64_t ms = from_ms + static_cast<std::uint64_t>(attempt);
    auto hash = keyed_hash(ms);
    if (!hash) return std::unexpected(hash.error());
    // Sixteen hexadecimal digits hold 64 bits; the seventeenth char is the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(*hash));
    std::string id(text);
    if (!taken(id)) return NewUploadId{std::move(id), ms};
  }
  return std::unexpected(std::string("no free upload id"));
}

std::expected<std::string, std::string> UploadIds::next(
    std::uint64_t now_ms, const std::function<bool(const std::string&)>& taken) {
  // Two calls at 1000 hash 1000, then 1001, if neither id is taken. A failed search leaves
  // next_ms_ unchanged.
  auto chosen = new_upload_id(std::max(now_ms, next_ms_), taken);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  next_ms_ = chosen->hashed_ms + 1;
  return std::move(chosen->id);
}

}  // namespace qvrn

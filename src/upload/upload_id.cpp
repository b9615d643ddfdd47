/*
 * Turns the clock into an upload id, moving on one millisecond at a time until the caller's check
 * finds an id free.
 */
#include "upload/upload_id.hpp"

#include <cstdio>

#include "upload/keyed_hash.hpp"

namespace qvrn {

std::expected<std::string, std::string> new_upload_id(
    std::uint64_t now_ms, const std::function<bool(const std::string&)>& taken) {
  for (int attempt = 0; attempt < UPLOAD_ID_ATTEMPTS; ++attempt) {
    auto hash = keyed_hash(now_ms + static_cast<std::uint64_t>(attempt));
    if (!hash) return std::unexpected(hash.error());
    // Room for the 16 hexadecimal digits of a 64-bit value and the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(*hash));
    std::string id(text);
    if (!taken(id)) return id;
  }
  return std::unexpected(std::string("no free upload id"));
}

}  // namespace qvrn

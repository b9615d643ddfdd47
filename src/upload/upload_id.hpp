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

// The id of `now_ms`; while `taken` says an id is in use (two uploads started in the same
// millisecond, or an older journal), the id of the next millisecond value, and so on.
// Fails with the keyed hash's error, or when every attempt was taken.
std::expected<std::string, std::string> new_upload_id(
    std::uint64_t now_ms, const std::function<bool(const std::string&)>& taken);

}  // namespace qvrn

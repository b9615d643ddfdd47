// Small UTF-8 helpers that need no Unicode tables.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qvrn {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar value starting at bytes[pos] and advances pos past it, or returns
// nullopt (leaving pos alone) when the sequence there is malformed.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos);

}  // namespace qvrn

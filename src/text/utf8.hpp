// Small UTF-8 helpers that need no Unicode tables.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qvrn {

// Unicode White_Space: U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// C0 and C1 controls: U+0000–U+001F and U+007F–U+009F.
bool is_control(char32_t c);

// Number of Unicode scalar values in well-formed UTF-8.
std::size_t count_scalars(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar value starting at bytes[pos] and advances pos past it, or returns
// nullopt (leaving pos alone) when the sequence there is malformed.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos);

// `text` without its C0 and C1 controls (is_control), for echoing client-chosen text into a
// log line. A byte that does not begin well-formed UTF-8 is dropped too.
std::string strip_control_characters(std::string_view text);

}  // namespace qvrn

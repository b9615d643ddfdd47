// File names that are safe to create: one path component in, one component out.
#pragma once

#include <string>
#include <string_view>

namespace qvrn {

inline constexpr std::size_t MAX_COMPONENT_CHARS = 200;
// File systems take names of at most 255 bytes, whatever the characters.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// Replaces " * / : < > ? \ | and characters below U+0020 with "_", drops trailing dots and
// spaces, gives "_" for a name left empty, puts "_" before a reserved device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9 as the stem before the first dot, any case), and keeps at
// most 200 characters and at most 255 - `reserved_bytes` bytes (room for a suffix the
// caller adds to the name), both cut on a character boundary. Pure; never fails; never
// returns "" (for `reserved_bytes` below 252). No Unicode normalisation.
std::string sanitize_component(std::string_view component, std::size_t reserved_bytes = 0);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character
// boundary (before a byte that is not a UTF-8 continuation byte).
std::string_view prefix_within(std::string_view text, std::size_t max_bytes);

}  // namespace qvrn

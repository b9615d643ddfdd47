/*
 * Decodes, checks and filters UTF-8 without tables. decode_utf8() is the strict core:
 * is_valid_utf8() and strip_control_characters() walk text with it, relying on pos moving only on
 * success. count_scalars() skips decoding and so depends on well-formed input.
 */
#include "text/utf8.hpp"

namespace qvrn {

std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (pos >= bytes.size()) return std::nullopt;
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    // minimum is the smallest value that needs this length; anything below it is an overlong form.
    // C0 80 would decode to 0, under 0x80, and is refused.
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before the loop so that a sequence cut off at the end is never read past the view.
  if (pos + length > bytes.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  // Every scalar has exactly one byte that is not a continuation byte, so C3 A9 counts once.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (!decode_utf8(bytes, pos)) return false;
  }
  return true;
}

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = decode_utf8(text, pos);
    if (!c) {
      // A failed decode leaves pos where it was, so without this step the loop would never end.
      ++pos;  // not reachable for text that came from JSON; skip the stray byte
      continue;
    }
    if (is_control(*c)) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace qvrn

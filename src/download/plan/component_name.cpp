/*
 * Turns one path component into a file name in a fixed order: forbidden bytes first, then trailing
 * dots and spaces, then the reserved-name prefix, and the length cuts last, so that the added
 * underscore counts towards the limits.
 */
#include "download/plan/component_name.hpp"

#include <algorithm>
#include <array>

namespace qvrn {
namespace {

bool is_forbidden(unsigned char c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      // c is unsigned, so UTF-8 bytes from 0x80 up do not pass for control characters.
      return c < 0x20;
  }
}

bool is_reserved_stem(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : plain) {
    if (upper == name) return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// Byte offset just past the first `n` characters of UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) start no character, so a two-byte letter counts once.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return i;
      ++chars;
    }
  }
  return text.size();
}

}  // namespace

std::string_view prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] exists, as text is longer than max_bytes. With a one-byte letter before a two-byte
  // one, a cut at 2 steps back to 1.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // Text that is not UTF-8 may have no boundary at all: then the bytes are cut as they are.
  return text.substr(0, end > 0 ? end : max_bytes);
}

std::string sanitize_component(std::string_view component, std::size_t reserved_bytes) {
  std::string name;
  name.reserve(component.size());
  for (char c : component) name.push_back(is_forbidden(static_cast<unsigned char>(c)) ? '_' : c);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return "_";
  const auto dot = name.find('.');
  const std::string_view stem = std::string_view(name).substr(0, dot);
  if (!stem.empty() && is_reserved_stem(stem)) name = "_" + name;
  name.resize(prefix_bytes(name, MAX_COMPONENT_CHARS));
  // The min leaves at least one byte and keeps the subtraction from wrapping: 10 reserved allows
  // 245, 300 reserved allows 1.
  name.resize(
      prefix_within(name, MAX_NAME_BYTES - std::min(reserved_bytes, MAX_NAME_BYTES - 1)).size());
  return name;
}

}  // namespace qvrn

// A file's relative path inside a download job: split and sanitised, keyed for
// case-insensitive, normalisation-insensitive comparison, and renamed on a clash.
#pragma once

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/names.hpp"

namespace qvrn {

inline constexpr std::size_t MAX_RELATIVE_PATH_BYTES = 1024;
inline constexpr std::size_t MAX_PATH_SEGMENTS = 32;
// The most bytes the agent adds to a file's name for its own files beside it
// ("{name}.qvpart.json.tmp"), and so the longest name a downloaded file may have.
inline constexpr std::size_t OWN_SUFFIX_BYTES = 16;
inline constexpr std::size_t MAX_FILE_NAME_BYTES = core::MAX_NAME_BYTES - OWN_SUFFIX_BYTES;

// Splits at "/" and "\", refuses absolute paths, drive letters, empty segments, "." and
// "..", sanitises every segment (the last one, the file's name, within
// MAX_FILE_NAME_BYTES; folders within 255 bytes), and allows at most 32 of them.
std::expected<std::vector<std::string>, std::string> split_relative_path(std::string_view text);

// The text in Unicode normalisation form NFC, then with the full lower-case mapping.
// Invalid UTF-8 is replaced by U+FFFD first.
std::string path_key(std::string_view text);

// The paths handed out in one job, each new to the others by key.
class JobPaths {
 public:
  // Keeps `segments` when their key is new, else renames the last segment
  // "{stem} (n){ext}" for the first n >= 2 whose key is new (the stem cut, on a character
  // boundary, so that the name stays within MAX_FILE_NAME_BYTES); the key is taken. The
  // next n to try is remembered for each requested path, so the thousandth clash of one
  // name costs what the second did.
  std::vector<std::string> claim(std::vector<std::string> segments);

 private:
  std::set<std::string> taken_;                     // keys handed out
  std::map<std::string, std::size_t> next_suffix_;  // key of a requested path -> next n
};

// `name` renamed "{stem} (n){ext}", within MAX_FILE_NAME_BYTES.
std::string clash_name(const std::string& name, std::size_t n);

// The segments joined with "/".
std::string join_segments(const std::vector<std::string>& segments);

}  // namespace qvrn

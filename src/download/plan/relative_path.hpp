// A file's relative path inside a download job: split and sanitised, keyed for
// case-insensitive, normalisation-insensitive comparison, and renamed on a clash.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qvrn {

inline constexpr std::size_t MAX_RELATIVE_PATH_BYTES = 1024;
inline constexpr std::size_t MAX_PATH_SEGMENTS = 32;

// Splits at "/" and "\", refuses absolute paths, drive letters, empty segments, "." and
// "..", sanitises every segment, and allows at most 32 of them.
std::expected<std::vector<std::string>, std::string> split_relative_path(std::string_view text);

// The text in Unicode normalisation form NFC, then with the full lower-case mapping.
// Invalid UTF-8 is replaced by U+FFFD first.
std::string path_key(std::string_view text);

// Keeps `segments` when their key is new to `taken`, else renames the last segment
// "{stem} (n){ext}" for the first n >= 2 whose key is new; the chosen key is inserted.
std::vector<std::string> dedupe_segments(std::set<std::string>& taken,
                                         std::vector<std::string> segments);

// The segments joined with "/".
std::string join_segments(const std::vector<std::string>& segments);

}  // namespace qvrn

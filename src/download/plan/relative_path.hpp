// A file's relative path inside a download job: split and sanitised, keyed for
// case-insensitive, normalisation-insensitive comparison, and renamed on a clash.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "download/plan/component_name.hpp"

namespace qvrn {

inline constexpr std::size_t MAX_RELATIVE_PATH_BYTES = 1024;
inline constexpr std::size_t MAX_PATH_SEGMENTS = 32;
// The names of the agent's own files beside a target {name}: the partial file, its
// journal, and the journal's temporary copy while it is saved.
inline constexpr std::string_view PARTIAL_SUFFIX = ".qvpart";
inline constexpr std::string_view JOURNAL_SUFFIX = ".qvpart.json";
inline constexpr std::string_view TEMPORARY_JOURNAL_SUFFIX = ".qvpart.json.tmp";
inline constexpr std::array<std::string_view, 3> OWN_SUFFIXES = {PARTIAL_SUFFIX, JOURNAL_SUFFIX,
                                                                 TEMPORARY_JOURNAL_SUFFIX};
// The most bytes the agent adds to a file's name for its own files beside it, and so
// what the longest name a downloaded file may have leaves room for.
inline constexpr std::size_t OWN_SUFFIX_BYTES = TEMPORARY_JOURNAL_SUFFIX.size();
inline constexpr std::size_t MAX_FILE_NAME_BYTES = MAX_NAME_BYTES - OWN_SUFFIX_BYTES;

// Splits at "/" and "\", refuses absolute paths, drive letters, empty segments, "." and
// "..", sanitises every segment (the last one, the file's name, within
// MAX_FILE_NAME_BYTES; folders within 255 bytes), and allows at most 32 of them.
std::expected<std::vector<std::string>, std::string> split_relative_path(std::string_view text);

// The text in Unicode normalisation form NFC, then with the full lower-case mapping.
// Invalid UTF-8 is replaced by U+FFFD first.
std::string path_key(std::string_view text);

// The keys a target claims: its own, and those of the agent's files beside it (`key` with
// each of OWN_SUFFIXES), so that no target of one job or of two jobs at once is another's
// partial file or journal.
std::array<std::string, 4> claimed_keys(const std::string& key);

// The paths handed out in one job, each new to the others by key: neither a path nor one
// of the agent's names beside it (claimed_keys) is ever another path's.
class JobPaths {
 public:
  // Keeps `segments` when their keys are new, else renames the last segment
  // "{stem} (n){ext}" for the first n >= 2 whose key is new (the stem cut, on a character
  // boundary, so that the name stays within MAX_FILE_NAME_BYTES); the keys are taken. The
  // next n to try is remembered for each requested path, so the thousandth clash of one
  // name costs what the second did.
  std::vector<std::string> claim(std::vector<std::string> segments);

 private:
  // Takes `key` when none of claimed_keys(key) is another path's claimed key.
  bool take(const std::string& key);

  std::set<std::string> taken_;                     // keys of the paths handed out
  std::map<std::string, std::size_t> next_suffix_;  // key of a requested path -> next n
};

// `name` renamed "{stem} (n){ext}", within MAX_FILE_NAME_BYTES.
std::string clash_name(const std::string& name, std::size_t n);

// The segments joined with "/".
std::string join_segments(const std::vector<std::string>& segments);

}  // namespace qvrn

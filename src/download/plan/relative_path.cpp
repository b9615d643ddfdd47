#include "download/plan/relative_path.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "download/plan/component_name.hpp"

namespace qvrn {

std::expected<std::vector<std::string>, std::string> split_relative_path(std::string_view text) {
  using Failure = std::unexpected<std::string>;
  if (text.empty() || text.size() > MAX_RELATIVE_PATH_BYTES)
    return Failure(std::string("relativePath must be 1–1024 bytes"));
  if (text.front() == '/' || text.front() == '\\')
    return Failure(std::string("relativePath must be relative"));
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (text.size() > 1 && letter(text[0]) && text[1] == ':') {
    return Failure(std::string("relativePath must not start with a drive letter"));
  }
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find_first_of("/\\", start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty()) return Failure(std::string("relativePath has an empty segment"));
    if (piece == "." || piece == "..")
      return Failure(std::string("relativePath must not contain . or .."));
    const bool last = end == std::string_view::npos;
    segments.push_back(sanitize_component(piece, last ? OWN_SUFFIX_BYTES : 0));
    if (last) break;
    start = end + 1;
  }
  if (segments.size() > MAX_PATH_SEGMENTS)
    return Failure(std::string("relativePath is deeper than 32 folders"));
  return segments;
}

std::string path_key(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normalised = U_SUCCESS(status) ? nfc->normalize(unicode, status) : unicode;
  if (U_FAILURE(status)) normalised = unicode;
  normalised.toLower(icu::Locale::getRoot());
  std::string key;
  normalised.toUTF8String(key);
  return key;
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string joined;
  for (const auto& segment : segments) {
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined;
}

std::string clash_name(const std::string& name, std::size_t n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  const auto dot = name.rfind('.');
  std::string_view stem = name;
  std::string_view extension;
  if (dot != std::string::npos && dot > 0) {
    stem = std::string_view(name).substr(0, dot);
    extension = std::string_view(name).substr(dot);
  }
  // An extension that leaves no room for a stem counts as part of it.
  if (extension.size() + suffix.size() >= MAX_FILE_NAME_BYTES) {
    stem = name;
    extension = {};
  }
  stem = prefix_within(stem, MAX_FILE_NAME_BYTES - suffix.size() - extension.size());
  return std::string(stem) + suffix + std::string(extension);
}

std::array<std::string, 4> claimed_keys(const std::string& key) {
  // The suffixes are ASCII, so they neither change under NFC nor combine with what they
  // follow: the key of a name with a suffix is the name's key with the suffix.
  return {key, key + std::string(PARTIAL_SUFFIX), key + std::string(JOURNAL_SUFFIX),
          key + std::string(TEMPORARY_JOURNAL_SUFFIX)};
}

bool JobPaths::take(const std::string& key) {
  // Only the path's own key is kept (a job may hold 100,000 of them). Two paths' claimed
  // keys meet only where one path is the other or one of the other's own names: the
  // suffixes end differently, so no two of them can end the same text.
  const auto own = claimed_keys(key);
  if (std::ranges::any_of(own, [&](const std::string& k) { return taken_.contains(k); }))
    return false;
  for (std::string_view suffix : OWN_SUFFIXES) {
    if (key.ends_with(suffix) && taken_.contains(key.substr(0, key.size() - suffix.size())))
      return false;
  }
  taken_.insert(key);
  return true;
}

std::vector<std::string> JobPaths::claim(std::vector<std::string> segments) {
  const std::string key = path_key(join_segments(segments));
  if (take(key)) return segments;
  const std::string name = segments.back();
  std::size_t& n = next_suffix_.try_emplace(key, 2).first->second;
  for (;; ++n) {
    segments.back() = clash_name(name, n);
    if (take(path_key(join_segments(segments)))) {
      ++n;
      return segments;
    }
  }
}

}  // namespace qvrn

#include "download/plan/relative_path.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "core/names.hpp"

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
    segments.push_back(core::sanitize_component(piece));
    if (end == std::string_view::npos) break;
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

std::vector<std::string> dedupe_segments(std::set<std::string>& taken,
                                         std::vector<std::string> segments) {
  if (taken.insert(path_key(join_segments(segments))).second) return segments;
  const std::string name = segments.back();
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  for (std::size_t n = 2;; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    segments.back() =
        has_extension ? name.substr(0, dot) + suffix + name.substr(dot) : name + suffix;
    if (taken.insert(path_key(join_segments(segments))).second) return segments;
  }
}

}  // namespace qvrn

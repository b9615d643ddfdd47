#include "download/file/fetch_file.hpp"

#include <cctype>
#include <cstdio>

#include "download/file/fetcher.hpp"
#include "text/decimal.hpp"

namespace qvrn {

std::optional<std::string> strong_etag(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.empty() || text.starts_with("W/") || text.size() > MAX_ETAG_BYTES) return std::nullopt;
  return std::string(text);
}

std::optional<ContentRange> parse_content_range(std::string_view header) {
  if (!header.starts_with("bytes ")) return std::nullopt;
  header.remove_prefix(6);
  const auto dash = header.find('-');
  const auto slash = header.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = parse_decimal(header.substr(0, dash));
  auto last = parse_decimal(header.substr(dash + 1, slash - dash - 1));
  auto total = parse_decimal(header.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string quarantine_value(std::int64_t unix_seconds) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(unix_seconds));
  return "0081;" + std::string(hex) + ";Quorvelle;";
}

FetchOutcome fetch_file(const FileSpec& file, const std::filesystem::path& target,
                        const FetchContext& context) {
  Fetcher fetcher(file, target, context);
  FetchOutcome outcome = fetcher.run();
  if (context.left_behind != nullptr && (outcome.kind == FetchOutcome::Kind::Cancelled ||
                                         outcome.kind == FetchOutcome::Kind::Failed)) {
    *context.left_behind = fetcher.left_behind();
  }
  return outcome;
}

}  // namespace qvrn

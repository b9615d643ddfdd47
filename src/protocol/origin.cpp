#include "protocol/origin.hpp"

#include <algorithm>

#include "text/decimal.hpp"

namespace qvrn {
namespace {

bool valid_port(std::string_view port) {
  // Bounds the length as well as the value, so a zero-padded "000443" is refused.
  if (port.size() > 5) return false;
  auto value = parse_decimal(port, 65535);
  return value && *value >= 1;
}

// Expects lower-cased text; an upper-case letter would be refused.
bool valid_host(std::string_view host) {
  if (host == "[::1]") return true;
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  return std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<std::string> check_origin(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto split = lower.find("://");
  if (split == std::string::npos) return std::nullopt;
  const std::string scheme = lower.substr(0, split);
  std::string rest = lower.substr(split + 3);
  // Drops one slash only; a second one is caught by the check below.
  if (rest.ends_with('/')) rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@\\") != std::string::npos) return std::nullopt;

  std::string_view host;
  const std::string_view authority = rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (!after.starts_with(':') || !valid_port(after.substr(1)))) {
      return std::nullopt;
    }
  } else {
    const auto colon = authority.find(':');
    if (colon == 0) return std::nullopt;
    // With no colon the position is npos, and substr then takes the whole authority as the host.
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos && !valid_port(authority.substr(colon + 1))) {
      return std::nullopt;
    }
  }
  if (!valid_host(host)) return std::nullopt;

  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme == "https" || (scheme == "http" && loopback)) return scheme + "://" + rest;
  return std::nullopt;
}

}  // namespace qvrn

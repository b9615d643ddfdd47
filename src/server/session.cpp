/*
 * Turns setSession's parameters into a Session and keeps the current one behind a mutex.
 * parse_set_session reports the first problem it meets as text. SessionSlot::set decodes the
 * access token's claims before it takes the lock, then replaces session and claims together, so
 * the summary, user id and credentials all describe the same token. The claims are decoded without
 * any signature check, so they are hints and no proof of identity.
 */
#include "server/session.hpp"

#include <algorithm>

#include "protocol/origin.hpp"
#include "protocol/params.hpp"
#include "text/base64url.hpp"
#include "text/utf8.hpp"
#include "text/uuid.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

}  // namespace

// Anything but three dot-separated parts with a JSON object in the middle gives empty claims, not
// an error, so SessionSlot::set still accepts an opaque token.
TokenClaims read_token_claims(std::string_view token) {
  if (std::ranges::count(token, '.') != 2) return {};
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  // For "aa.bbb.cc" the dots are at 2 and 6, so the payload is the 3 characters from index 3.
  // Trailing "=" is stripped next because decode_base64url takes no padding.
  std::string_view payload = token.substr(first + 1, second - first - 1);
  while (payload.ends_with('=')) payload.remove_suffix(1);
  const auto bytes = decode_base64url(payload);
  if (!bytes) return {};
  // With exceptions off, malformed JSON yields a discarded value, which the object check below
  // turns away.
  const json claims = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return {};
  TokenClaims result;
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    // is_number_integer() is also true for unsigned values, so this branch takes only the signed
    // ones; the other needs a range check before the cast. A fraction or a value above INT64_MAX
    // leaves exp empty.
    if (exp->is_number_integer() && !exp->is_number_unsigned()) {
      result.exp = exp->get<std::int64_t>();
    } else if (exp->is_number_unsigned() && exp->get<std::uint64_t>() <= INT64_MAX) {
      result.exp = static_cast<std::int64_t>(exp->get<std::uint64_t>());
    }
  }
  if (auto sub = claims.find("sub"); sub != claims.end() && sub->is_string()) {
    result.sub = sub->get<std::string>();
  }
  return result;
}

std::optional<std::string> token_problem(std::string_view name, std::string_view token) {
  const std::string prefix(name);
  if (token.empty()) return prefix + " must be a non-empty string";
  if (token.size() > MAX_TOKEN_BYTES) {
    return prefix + " is longer than " + std::to_string(MAX_TOKEN_BYTES) + " bytes";
  }
  std::size_t pos = 0;
  while (pos < token.size()) {
    // A failed decode does not advance pos, so the loop has to end here. Malformed UTF-8 gets the
    // same message as whitespace.
    const auto c = decode_utf8(token, pos);
    if (!c || is_white_space(*c) || is_control(*c)) {
      return prefix + " must not contain whitespace or control characters";
    }
  }
  return std::nullopt;
}

std::expected<Session, std::string> parse_set_session(const json& params) {
  auto access = required_string(params, "accessToken");
  if (!access) return std::unexpected(access.error());
  auto refresh = required_string(params, "refreshToken");
  if (!refresh) return std::unexpected(refresh.error());
  auto origin_text = required_string(params, "apiOrigin");
  if (!origin_text) return std::unexpected(origin_text.error());
  if (auto problem = token_problem("accessToken", *access)) return std::unexpected(*problem);
  if (auto problem = token_problem("refreshToken", *refresh)) return std::unexpected(*problem);
  auto origin = check_origin(*origin_text);
  if (!origin) {
    return std::unexpected(std::string("apiOrigin must be an https origin (or http on localhost)"));
  }
  std::optional<std::string> device_id;
  // Absent and null both mean no device id. Such a session is accepted, but credentials() refuses
  // it.
  if (const json* value = find_param(params, "deviceId"); value != nullptr && !value->is_null()) {
    if (!value->is_string())
      return std::unexpected(std::string("params.deviceId must be a string"));
    std::string text = value->get<std::string>();
    if (!is_uuid(text)) return std::unexpected(std::string("params.deviceId must be a UUID"));
    // is_uuid has already limited the letters to hex digits, so mapping A-F is enough.
    std::ranges::transform(text, text.begin(), [](char c) {
      return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    device_id = std::move(text);
  }
  return Session{std::move(*access), std::move(*refresh), std::move(*origin), std::move(device_id)};
}

json SessionSlot::set(Session session) {
  TokenClaims claims = read_token_claims(session.access_token);
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
  claims_ = std::move(claims);
  return summary_locked();
}

bool SessionSlot::clear() {
  std::lock_guard lock(mutex_);
  const bool had = session_.has_value();
  session_.reset();
  claims_ = {};
  return had;
}

// The outer optional is empty without a session; the inner one is empty when the token names no
// user.
std::optional<std::optional<std::string>> SessionSlot::user_id() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return claims_.sub;
}

json SessionSlot::summary() const {
  std::lock_guard lock(mutex_);
  return summary_locked();
}

// The caller must hold mutex_. set() uses this rather than summary(), which would lock the same
// non-recursive mutex twice.
json SessionSlot::summary_locked() const {
  if (!session_) return nullptr;
  return {{"apiOrigin", session_->api_origin},
          {"accessTokenExpiresAt", claims_.exp ? json(*claims_.exp) : json(nullptr)},
          {"deviceId", session_->device_id ? json(*session_->device_id) : json(nullptr)}};
}

// Returns copies, so the caller can go on using them after another thread replaces or clears the
// session.
std::expected<Credentials, HandlerError> SessionSlot::credentials() const {
  std::lock_guard lock(mutex_);
  if (!session_)
    return std::unexpected(HandlerError{ErrorCode::NoSession, "call setSession first"});
  if (!session_->device_id) {
    return std::unexpected(
        HandlerError{ErrorCode::NoSession, "setSession needs a deviceId before uploads can run"});
  }
  return Credentials{session_->access_token, session_->refresh_token, session_->api_origin,
                     session_->device_id, claims_.sub};
}

}  // namespace qvrn

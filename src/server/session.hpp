// The signed-in user's credentials, held in memory only.
//
// Tokens never reach a log line, a file or an error message; the public view of a
// session (SessionSummary) carries none.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/error_code.hpp"

namespace qvrn {

inline constexpr std::size_t MAX_TOKEN_BYTES = 16384;

struct Session {
  std::string access_token;
  std::string refresh_token;
  std::string api_origin;                // normalised by check_origin
  std::optional<std::string> device_id;  // lower-case UUID
};

// What the upload side gets for one call to the service.
struct Credentials {
  std::string access_token;
  std::string refresh_token;
  std::string api_origin;
  std::optional<std::string> device_id;
  std::optional<std::string> user_id;  // the access token's "sub" claim
};

// Facts read (never verified) from a JWT-shaped access token.
struct TokenClaims {
  std::optional<std::int64_t> exp;
  std::optional<std::string> sub;
};
TokenClaims read_token_claims(std::string_view token);

// "{name} must be a non-empty string", "{name} is longer than 16384 bytes" or
// "{name} must not contain whitespace or control characters"; nullopt when it passes.
std::optional<std::string> token_problem(std::string_view name, std::string_view token);

// Parses setSession's params in their fixed check order; the error is the invalidParams
// message.
std::expected<Session, std::string> parse_set_session(const nlohmann::json& params);

// The session slot of the agent state. Every member takes the slot's lock only to copy or
// replace; safe from any thread.
class SessionSlot {
 public:
  // Replaces the session and returns its summary.
  nlohmann::json set(Session session);
  // Removes the session; true when there was one.
  bool clear();
  // {"accessTokenExpiresAt":…,"apiOrigin":…,"deviceId":…} or null.
  nlohmann::json summary() const;
  // nullopt without a session; otherwise the access token's user id, if it names one.
  std::optional<std::optional<std::string>> user_id() const;
  // The credentials for the upload side, or noSession with its message.
  std::expected<Credentials, HandlerError> credentials() const;

 private:
  nlohmann::json summary_locked() const;

  mutable std::mutex mutex_;
  std::optional<Session> session_;
  TokenClaims claims_;
};

}  // namespace qvrn

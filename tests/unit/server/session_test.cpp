/*
 * Checks the rules a session passes through: the form of tokens, origins and device ids, the
 * claims read from an access token, the parsing of setSession parameters, and the slot that holds
 * the result. Most tests walk a table of inputs and expected answers, so a changed rule usually
 * means a changed row. The token helpers encode with their own base64url code, so a mistake in the
 * decoder under test cannot cancel itself out. The slot test depends on the order of its calls,
 * because each step starts from the session the previous one left.
 */
#include "server/session.hpp"

#include <gtest/gtest.h>

#include "protocol/origin.hpp"
#include "support/test_values.hpp"
#include "text/base64url.hpp"
#include "text/uuid.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

// Gathers bytes in a bit buffer and emits one character per six bits, without padding. "fo" is
// 0x66 0x6F: the first twelve bits give Z and m, and the four left over give 8.
std::string base64url(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    // At most four bits are still pending when a byte arrives, so the bits that fall off the top
    // of the unsigned value were emitted long ago.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) out.push_back(alphabet[(bits >> (count -= 6)) & 63]);
  }
  // One trailing byte leaves two bits and two leave four; they are filled up with zero bits on the
  // right.
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  return out;
}

// Only the payload varies. The signature is plain text, so claims can be read from such a token
// only by code that does not verify it.
std::string jwt(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + base64url(payload) + ".sig";
}

// The length limit is inclusive and counts bytes: 16384 pass, 16385 do not. Whitespace means
// Unicode White_Space, not just ASCII, hence U+3000 or U+0085 is refused. The NUL row passes its
// length explicitly, as the string would otherwise end after the first letter and be accepted.
TEST(TokenRule, Messages) {
  const struct {
    std::string token;
    std::optional<std::string> problem;
  } cases[] = {
      {"abc.def-ghi_", std::nullopt},
      {std::string(16384, 'a'), std::nullopt},
      {"", "accessToken must be a non-empty string"},
      {std::string(16385, 'a'), "accessToken is longer than 16384 bytes"},
      {"a b", "accessToken must not contain whitespace or control characters"},
      {"a\tb", "accessToken must not contain whitespace or control characters"},
      {"a\u3000b", "accessToken must not contain whitespace or control characters"},
      {"a\u00a0b", "accessToken must not contain whitespace or control characters"},
      {"a\u2028b", "accessToken must not contain whitespace or control characters"},
      {"a\u0085b", "accessToken must not contain whitespace or control characters"},
      {"a\x7f", "accessToken must not contain whitespace or control characters"},
      {std::string("a\0b", 3), "accessToken must not contain whitespace or control characters"},
      {"caf\u00e9\u200b", std::nullopt},  // U+200B is not White_Space
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_problem("accessToken", c.token), c.problem) << c.token.size();
}

TEST(OriginRule, NormalisesOrRefuses) {
  const struct {
    std::string text;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://API.Example.com/", "https://api.example.com"},
      {"https://api.example.com:8443", "https://api.example.com:8443"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"HTTP://[::1]:9/", "http://[::1]:9"},
      {"https://[::1]", "https://[::1]"},
      {"http://example.com", std::nullopt},
      {"http://10.0.0.1", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"example.com", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://example.com/path", std::nullopt},
      {"https://example.com//", std::nullopt},
      {"https://example.com?q", std::nullopt},
      {"https://example.com#f", std::nullopt},
      {"https://exa\\mple.com", std::nullopt},
      {"https://example.com:0", std::nullopt},
      {"https://example.com:70000", std::nullopt},
      {"https://example.com:123456", std::nullopt},
      {"https://example.com:", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://", std::nullopt},
      {"https://.example.com", std::nullopt},
      {"https://example.com.", std::nullopt},
      {"https://exa_mple.com", std::nullopt},
      {"https://[::2]", std::nullopt},
      {"https://[::1]x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_origin(c.text), c.origin) << c.text;
}

TEST(UuidRule, Shapes) {
  // Hex digits of either case are accepted, even mixed within one id.
  EXPECT_TRUE(is_uuid("123e4567-E89B-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid("123e4567-e89b-12d3-a456-42661417400"));   // 35
  EXPECT_FALSE(is_uuid("123e4567e-89b-12d3-a456-426614174000"));  // dash moved
  EXPECT_FALSE(is_uuid("123e4567-e89b-12d3-a456-42661417400g"));  // not hex
}

// A malformed token gives empty claims, not an error. exp must be a JSON integer that fits a
// signed 64-bit value: 9223372036854775807 is kept, one more is dropped. Trailing "=" signs are
// tolerated here although decode_base64url itself refuses them.
TEST(TokenClaims, ReadsExpAndSubWithoutVerifying) {
  const struct {
    std::string token;
    std::optional<std::int64_t> exp;
    std::optional<std::string> sub;
  } cases[] = {
      {jwt(R"({"exp":1700000000,"sub":"user-1"})"), 1700000000, "user-1"},
      {jwt(R"({"exp":-5})"), -5, std::nullopt},
      {jwt(R"({"exp":9223372036854775807})"), INT64_MAX, std::nullopt},
      {jwt(R"({"exp":9223372036854775808})"), std::nullopt, std::nullopt},
      {jwt(R"({"exp":1.5,"sub":7})"), std::nullopt, std::nullopt},
      {jwt(R"({"exp":"1"})"), std::nullopt, std::nullopt},
      {jwt(R"([1])"), std::nullopt, std::nullopt},
      {jwt("not json"), std::nullopt, std::nullopt},
      {"a." + base64url(R"({"exp":1})") + "==.c", 1, std::nullopt},
      {"a.b", std::nullopt, std::nullopt},
      {"a.b.c.d", std::nullopt, std::nullopt},
      {"a.!!.c", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const TokenClaims claims = read_token_claims(c.token);
    EXPECT_EQ(claims.exp, c.exp) << c.token;
    EXPECT_EQ(claims.sub, c.sub) << c.token;
  }
}

TEST(Base64Url, DecodesTheUrlAlphabetWithoutPadding) {
  EXPECT_EQ(decode_base64url(""), "");
  EXPECT_EQ(decode_base64url("Zm9v"), "foo");
  EXPECT_EQ(decode_base64url("Zm8"), "fo");
  // The values 62, 63 and 60 make 18 bits; the first sixteen are 0xFB 0xFF and the two left over
  // are dropped.
  EXPECT_EQ(decode_base64url("-_8"), "\xfb\xff");
  EXPECT_EQ(decode_base64url("Zm9v="), std::nullopt);
  EXPECT_EQ(decode_base64url("+/8"), std::nullopt);
  // One character carries six bits, too few for a byte.
  EXPECT_EQ(decode_base64url("Z"), std::nullopt);
}

// The types of the three required fields are checked before the content of any. The second row
// shows it: its empty accessToken is passed over and the missing refreshToken is reported.
TEST(SetSessionParams, CheckOrderAndMessages) {
  const json good{{"accessToken", "a"}, {"refreshToken", "r"}, {"apiOrigin", "https://x.example"}};
  // A merge patch replaces the keys it names and removes those whose value is null.
  const auto with = [&](json patch) {
    json params = good;
    params.merge_patch(patch);
    return params;
  };
  const struct {
    json params;
    std::string error;
  } cases[] = {
      {json::object(), "params.accessToken must be a string"},
      {{{"accessToken", ""}, {"apiOrigin", 1}}, "params.refreshToken must be a string"},
      {{{"accessToken", ""}, {"refreshToken", ""}}, "params.apiOrigin must be a string"},
      {with({{"accessToken", ""}, {"refreshToken", ""}, {"apiOrigin", "x"}}),
       "accessToken must be a non-empty string"},
      {with({{"refreshToken", ""}, {"apiOrigin", "x"}}), "refreshToken must be a non-empty string"},
      {with({{"apiOrigin", "http://example.com"}}),
       "apiOrigin must be an https origin (or http on localhost)"},
      {with({{"deviceId", 5}}), "params.deviceId must be a string"},
      {with({{"deviceId", "123e4567-e89b-12d3-a456-42661417400"}}),
       "params.deviceId must be a UUID"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_set_session(c.params);
    // Must stop the test on failure, since error() may be read only when there is no value.
    ASSERT_FALSE(parsed.has_value()) << c.params.dump();
    EXPECT_EQ(parsed.error(), c.error) << c.params.dump();
  }
  auto parsed = parse_set_session(with(
      {{"deviceId", "123E4567-E89B-12D3-A456-426614174000"}, {"apiOrigin", "HTTPS://X.Example/"}}));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->device_id, test::DEVICE_ID);
  EXPECT_EQ(parsed->api_origin, "https://x.example");
  // The null patch leaves the key out, so this covers an absent deviceId, which is allowed.
  EXPECT_FALSE(parse_set_session(with({{"deviceId", nullptr}}))->device_id.has_value());
}

TEST(SessionSlot, SummaryAndCredentials) {
  SessionSlot slot;
  EXPECT_TRUE(slot.summary().is_null());
  EXPECT_EQ(slot.credentials().error().message, "call setSession first");
  EXPECT_FALSE(slot.clear());

  // set returns the summary, which names no token. The JSON library sorts keys, so the expected
  // text is alphabetical.
  const json summary =
      slot.set(Session{jwt(R"({"exp":42,"sub":"u"})"), "r", "https://a", std::nullopt});
  EXPECT_EQ(summary.dump(),
            R"({"accessTokenExpiresAt":42,"apiOrigin":"https://a","deviceId":null})");
  // A session without a deviceId is stored and summarised, yet gives no credentials.
  EXPECT_EQ(slot.credentials().error().code, ErrorCode::NoSession);
  EXPECT_EQ(slot.credentials().error().message,
            "setSession needs a deviceId before uploads can run");

  // Replaces the whole session. "tok" is not a JWT, so its expiry is unknown, but it still serves
  // as a credential.
  slot.set(Session{"tok", "r2", "https://b", test::DEVICE_ID});
  EXPECT_EQ(slot.summary().dump(),
            R"({"accessTokenExpiresAt":null,"apiOrigin":"https://b","deviceId":")" +
                test::DEVICE_ID + R"("})");
  auto credentials = slot.credentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->access_token, "tok");
  EXPECT_EQ(credentials->refresh_token, "r2");
  EXPECT_FALSE(credentials->user_id.has_value());

  // Returns true because there was a session to remove; on the empty slot above it returned false.
  EXPECT_TRUE(slot.clear());
  EXPECT_TRUE(slot.summary().is_null());
}

}  // namespace
}  // namespace qvrn

// The claims read (never verified) from an access token. The first byte chooses the input:
// even, the rest is the whole token; odd, the rest is the payload's JSON, sent base64url
// encoded between two other segments, so that the JSON reading is reached every time.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "server/session.hpp"

namespace {

std::string base64url(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = qvrn::fuzz::bytes_of(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const qvrn::TokenClaims claims = qvrn::read_token_claims(rest);
    if (claims.exp || claims.sub) FUZZ_CHECK(std::ranges::count(rest, '.') == 2);
    return 0;
  }
  const std::string token = "eyJhbGciOiJub25lIn0." + base64url(rest) + ".c2ln";
  const qvrn::TokenClaims claims = qvrn::read_token_claims(token);
  const auto payload = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) {
    FUZZ_CHECK(!claims.exp && !claims.sub);
    return 0;
  }
  const auto sub = payload.find("sub");
  FUZZ_CHECK(claims.sub.has_value() == (sub != payload.end() && sub->is_string()));
  if (claims.sub) FUZZ_CHECK(*claims.sub == sub->get<std::string>());
  if (claims.exp) FUZZ_CHECK(payload.at("exp") == nlohmann::json(*claims.exp));
  return 0;
}

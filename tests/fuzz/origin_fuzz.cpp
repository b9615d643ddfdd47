// The origin rule for the API origin and download URLs. An accepted origin is already in
// its normal form, with an https scheme or an http one on a loopback host.
#include "fuzz_check.hpp"
#include "protocol/origin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto origin = qvrn::check_origin(qvrn::fuzz::bytes_of(data, size));
  if (!origin) return 0;
  FUZZ_CHECK(qvrn::check_origin(*origin) == origin);
  FUZZ_CHECK(origin->starts_with("https://") || origin->starts_with("http://localhost") ||
             origin->starts_with("http://127.0.0.1") || origin->starts_with("http://[::1]"));
  FUZZ_CHECK(!origin->ends_with('/'));
  for (char c : *origin) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  const std::string_view authority = std::string_view(*origin).substr(origin->find("://") + 3);
  FUZZ_CHECK(authority.find_first_of("/?#@\\ ") == std::string_view::npos);
  return 0;
}

// One line from a client, as a connection handles it: cut at the first "\n", one "\r"
// dropped, the envelope and the method table, and the error response for a refusal.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "server/method_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line = qvrn::fuzz::bytes_of(data, size);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return 0;

  auto request = qvrn::parse_request(line);
  if (request) return 0;
  const qvrn::RequestError& error = request.error();
  FUZZ_CHECK(!error.message.empty());
  const std::string response = qvrn::error_response_line(error.id, error.code, error.message);
  // One line of JSON, whatever bytes the client sent (its method name can be in the message).
  FUZZ_CHECK(response.ends_with('\n'));
  FUZZ_CHECK(response.find('\n') == response.size() - 1);
  const auto parsed = nlohmann::json::parse(response, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed.value("ok", true) == false);
  return 0;
}

/*
 * Turns a line of input into a typed Request: the envelope is parsed first, then its method name
 * is compared with the fixed names and offered to the upload, download and transfer control
 * parsers in turn. The first parser to claim the name settles the result, even with an error.
 */
#include "server/method_table.hpp"

#include <optional>
#include <string>

namespace qvrn {
namespace {

using json = nlohmann::json;

// Lifts a subsystem parser's result into a Method, its message into invalidParams.
template <typename T>
std::expected<Method, RequestError> lift(std::uint64_t id, std::expected<T, std::string> parsed) {
  if (!parsed) return std::unexpected(RequestError{id, ErrorCode::InvalidParams, parsed.error()});
  // Names the alternative outright, so the choice does not rest on which variant member the value
  // would convert to.
  return Method(std::in_place_type<T>, std::move(*parsed));
}

// Has three outcomes: nullopt when nobody knows the name, an error inside the optional when the
// name is known but its parameters are bad, and otherwise the Method. status, shutdown and
// clearSession ignore their parameters.
std::optional<std::expected<Method, RequestError>> parse_method(const Envelope& envelope) {
  const std::uint64_t id = envelope.id;
  const std::string_view name = envelope.method;
  const json& params = envelope.params;
  if (name == "hello") {
    auto hello = parse_hello(id, params);
    if (!hello) return std::unexpected(std::move(hello.error()));
    return Method{std::move(*hello)};
  }
  if (name == "status") return Method{StatusRequest{}};
  if (name == "shutdown") return Method{ShutdownRequest{}};
  if (name == "setSession") {
    auto session = parse_set_session(params);
    if (!session)
      return std::unexpected(RequestError{id, ErrorCode::InvalidParams, session.error()});
    return Method{SetSessionRequest{std::move(*session)}};
  }
  if (name == "clearSession") return Method{ClearSessionRequest{}};
  if (auto upload = parse_upload_request(name, params)) return lift(id, std::move(*upload));
  if (auto download = parse_download_request(name, params)) return lift(id, std::move(*download));
  if (auto control = parse_transfer_control(name, params)) return lift(id, std::move(*control));
  return std::nullopt;
}

}  // namespace

// g++ 12 at -O3 reports members of the optional strings inside a moved Method as maybe
// uninitialized; every alternative is fully built before it is moved.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::expected<Request, RequestError> parse_request(std::string_view line) {
  auto envelope = parse_envelope(line);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto method = parse_method(*envelope);
  if (!method) return std::unexpected(unknown_method(*envelope));
  // The first test looked at the optional; this one looks at the expected inside it.
  if (!*method) return std::unexpected(std::move(method->error()));
  return Request{envelope->id, std::move(**method)};
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

}  // namespace qvrn

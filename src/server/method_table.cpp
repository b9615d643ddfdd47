/*
 * Turns one line of input into a typed request or a refusal. parse_request() unpacks the envelope,
 * then parse_method() matches its method name and hands any parameters to the parser that knows
 * them. lift() adds the id for parsers that never see it and report only a message. startUpload
 * becomes its own alternative of IncomingRequest, so a caller can tell it apart from the requests
 * in Method.
 */
#include "server/method_table.hpp"

#include <optional>
#include <string>

namespace qvrn {
namespace {

using json = nlohmann::json;

// Lifts a subsystem parser's result into a request, its message into invalidParams.
template <typename T>
std::expected<IncomingRequest, RequestError> lift(std::uint64_t id,
                                                  std::expected<T, std::string> parsed) {
  if (!parsed) return std::unexpected(RequestError{id, ErrorCode::InvalidParams, parsed.error()});
  // T may itself be a variant, as TransferControlRequest is, so in_place_type names the Method
  // alternative outright.
  return Request{id, Method(std::in_place_type<T>, std::move(*parsed))};
}

// Has three outcomes: nullopt when no parser claims the name, an error when the name is known but
// its parameters are refused, otherwise the request. The first must stay distinct, because
// parse_request() turns it into the unknown-method error.
std::optional<std::expected<IncomingRequest, RequestError>> parse_method(const Envelope& envelope) {
  const std::uint64_t id = envelope.id;
  const std::string_view name = envelope.method;
  const json& params = envelope.params;
  if (name == "hello") {
    auto hello = parse_hello(id, params);
    // parse_hello() takes the id and builds the whole error itself, so the error passes through
    // with its own code instead of a fixed InvalidParams.
    if (!hello) return std::unexpected(std::move(hello.error()));
    return Request{id, std::move(*hello)};
  }
  if (name == "status") return Request{id, StatusRequest{}};
  if (name == "shutdown") return Request{id, ShutdownRequest{}};
  if (name == "setSession") {
    auto session = parse_set_session(params);
    if (!session)
      return std::unexpected(RequestError{id, ErrorCode::InvalidParams, session.error()});
    return Request{id, SetSessionRequest{std::move(*session)}};
  }
  if (name == "clearSession") return Request{id, ClearSessionRequest{}};
  if (name == "startUpload") {
    auto start = parse_start_upload(params);
    if (!start) return std::unexpected(RequestError{id, ErrorCode::InvalidParams, start.error()});
    return StartUploadRequest{id, std::move(*start)};
  }
  // An engaged result ends the search even when it holds a refusal; only nullopt lets the next
  // parser try the name.
  if (auto upload = parse_upload_request(name, params)) return lift(id, std::move(*upload));
  if (auto download = parse_download_request(name, params)) return lift(id, std::move(*download));
  if (auto control = parse_transfer_control(name, params)) return lift(id, std::move(*control));
  return std::nullopt;
}

}  // namespace

std::uint64_t request_id(const IncomingRequest& request) {
  return std::visit([](const auto& r) { return r.id; }, request);
}

// g++ 12 at -O3 reports members of the optional strings inside a moved Method as maybe
// uninitialized; every alternative is fully built before it is moved.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::expected<IncomingRequest, RequestError> parse_request(std::string_view line) {
  auto envelope = parse_envelope(line);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto request = parse_method(*envelope);
  if (!request) return std::unexpected(unknown_method(*envelope));
  return std::move(*request);
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

}  // namespace qvrn

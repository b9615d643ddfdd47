/*
 * Turns a request line into an Envelope or a RequestError, and builds the reply and event lines.
 * parse_envelope checks the raw text first, then the envelope members, then params, so the params
 * of an accepted Envelope are an object, as the lookups in parse_hello need. The reply and event
 * builders end in json_line, which adds the closing newline. No state is kept between calls.
 */
#include "protocol/envelope.hpp"

#include "protocol/params.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

// A non-negative integer below 2^64 written without fraction or exponent.
std::optional<std::uint64_t> usable_id(const json& request) {
  auto it = request.find("id");
  if (it == request.end()) return std::nullopt;
  return non_negative_integer(*it);
}

// An empty optional compares unequal to 1, so 1.0, "1", true and null are refused along with other
// integers.
bool is_integer_one(const json& value) {
  return non_negative_integer(value) == 1u;
}

}  // namespace

std::expected<HelloRequest, RequestError> parse_hello(std::uint64_t id, const json& params) {
  // An absent protocolVersion is accepted but an explicit null is refused, whereas a null client
  // or clientVersion reads as an empty string.
  if (auto it = params.find("protocolVersion"); it != params.end() && !is_integer_one(*it)) {
    return std::unexpected(
        RequestError{id, ErrorCode::UnsupportedVersion,
                     "this agent speaks protocol " + std::to_string(PROTOCOL_VERSION)});
  }
  auto client = optional_short_string(params, "client");
  if (!client) return std::unexpected(RequestError{id, ErrorCode::InvalidParams, client.error()});
  auto client_version = optional_short_string(params, "clientVersion");
  if (!client_version) {
    return std::unexpected(RequestError{id, ErrorCode::InvalidParams, client_version.error()});
  }
  return HelloRequest{std::move(*client), std::move(*client_version)};
}

RequestError unknown_method(const Envelope& envelope) {
  return RequestError{envelope.id, ErrorCode::UnknownMethod, "unknown method " + envelope.method};
}

std::string line_too_long_message() {
  return "line exceeds " + std::to_string(MAX_LINE_BYTES) + " bytes";
}

std::expected<Envelope, RequestError> parse_envelope(std::string_view line) {
  const auto fail = [](std::optional<std::uint64_t> id, ErrorCode code, std::string message) {
    return std::unexpected(RequestError{id, code, std::move(message)});
  };
  // Tested before parsing, so an overlong line costs no JSON work: 65536 bytes pass, 65537 do not.
  if (line.size() > MAX_LINE_BYTES) {
    return fail(std::nullopt, ErrorCode::LineTooLong, line_too_long_message());
  }
  // The JSON reader takes a NUL byte for the end of its input; no valid text holds one.
  json value = line.find('\0') == std::string_view::npos
                   ? json::parse(line, nullptr, /*allow_exceptions=*/false)
                   : json(json::value_t::discarded);
  if (value.is_discarded()) return fail(std::nullopt, ErrorCode::BadRequest, "not valid JSON");
  if (!value.is_object()) {
    return fail(std::nullopt, ErrorCode::BadRequest, "a request must be a JSON object");
  }
  // Read before v is checked, so that a version error can still carry the request's id; an
  // unusable id is itself reported only once v has passed.
  const std::optional<std::uint64_t> id = usable_id(value);
  if (auto v = value.find("v"); v == value.end() || !is_integer_one(*v)) {
    return fail(id, ErrorCode::UnsupportedVersion, "v must be 1");
  }
  if (!id) return fail(std::nullopt, ErrorCode::BadRequest, "id must be a non-negative integer");
  auto method = value.find("method");
  if (method == value.end() || !method->is_string()) {
    return fail(id, ErrorCode::BadRequest, "method must be a string");
  }
  json params = json::object();
  if (auto p = value.find("params"); p != value.end() && !p->is_null()) {
    if (!p->is_object()) return fail(id, ErrorCode::InvalidParams, "params must be an object");
    params = std::move(*p);
  }
  // The method string and params are moved out of the local value, so nothing may read them from
  // it afterwards.
  return Envelope{*id, std::move(method->get_ref<std::string&>()), std::move(params)};
}

std::string json_line(const json& value) {
  // The dump escapes a newline inside a string, which leaves the one appended below as the only
  // raw line break.
  std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::string ok_response_line(std::uint64_t id, json result) {
  return json_line(
      json{{"v", PROTOCOL_VERSION}, {"id", id}, {"ok", true}, {"result", std::move(result)}});
}

std::string error_response_line(std::optional<std::uint64_t> id, ErrorCode code,
                                std::string_view message) {
  // Without a usable id the reply still has the key, written as null.
  json error{{"code", error_code_text(code)}, {"message", message}};
  return json_line(json{{"v", PROTOCOL_VERSION},
                        {"id", id ? json(*id) : json(nullptr)},
                        {"ok", false},
                        {"error", std::move(error)}});
}

std::string event_line(std::string_view name, json data) {
  return json_line(json{{"v", PROTOCOL_VERSION}, {"event", name}, {"data", std::move(data)}});
}

}  // namespace qvrn

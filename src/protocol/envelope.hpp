// The three kinds of protocol line and the rules by which a request line is accepted.
//
// Every line the agent writes is compact JSON with the keys of every object in ascending
// byte order, followed by "\n". Requests are {"v":1,"id":<u64>,"method":…,"params":{…}};
// responses {"id":…,"ok":true,"result":…,"v":1} or
// {"error":{"code":…,"message":…},"id":…|null,"ok":false,"v":1}; events
// {"data":…,"event":…,"v":1}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/error_code.hpp"

namespace qvrn {

inline constexpr int PROTOCOL_VERSION = 1;

// Longest request line, counted without its "\n".
inline constexpr std::size_t MAX_LINE_BYTES = 65536;

// "line exceeds 65536 bytes".
std::string line_too_long_message();

// A refused request line: the id if one was usable, the code and the client's message.
struct RequestError {
  std::optional<std::uint64_t> id;
  ErrorCode code;
  std::string message;
};

// A request line whose envelope passed: the id, the method name as sent, and the params
// object (an empty object when absent or null). Which methods exist, and what their
// parameters mean, is decided above this layer.
struct Envelope {
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params;
};

// Checks one request line (without its line end) up to its method name: length, JSON,
// object, v, id, method, params. The first failure is the answer; no exception escapes.
std::expected<Envelope, RequestError> parse_envelope(std::string_view line);

// "unknown method {method}", with the request's id.
RequestError unknown_method(const Envelope& envelope);

// hello's own parameters.
struct HelloRequest {
  std::string client;          // "" when absent
  std::string client_version;  // "" when absent
};
std::expected<HelloRequest, RequestError> parse_hello(std::uint64_t id,
                                                      const nlohmann::json& params);

// Compact JSON with sorted keys plus "\n". Invalid UTF-8 inside strings is replaced rather
// than thrown on.
std::string json_line(const nlohmann::json& value);

std::string ok_response_line(std::uint64_t id, nlohmann::json result);
std::string error_response_line(std::optional<std::uint64_t> id, ErrorCode code,
                                std::string_view message);
std::string event_line(std::string_view name, nlohmann::json data);

}  // namespace qvrn

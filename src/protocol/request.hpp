// A parsed request: its id and one variant per method with the method's checked parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/error_code.hpp"
#include "server/session.hpp"

namespace qvrn {

struct HelloRequest {
  std::string client;          // "" when absent
  std::string client_version;  // "" when absent
};
struct StatusRequest {};
struct ShutdownRequest {};
struct SetSessionRequest {
  Session session;
};
struct ClearSessionRequest {};
struct SetBandwidthLimitRequest {
  std::optional<std::uint64_t> upload_bytes_per_sec;
  std::optional<std::uint64_t> download_bytes_per_sec;
};
struct PauseAllRequest {};
struct ResumeAllRequest {};

using Method =
    std::variant<HelloRequest, StatusRequest, ShutdownRequest, SetSessionRequest,
                 ClearSessionRequest, SetBandwidthLimitRequest, PauseAllRequest, ResumeAllRequest>;

struct Request {
  std::uint64_t id = 0;
  Method method;
};

// A refused request line: the id if one was usable, the code and the client's message.
struct RequestError {
  std::optional<std::uint64_t> id;
  ErrorCode code;
  std::string message;
};

}  // namespace qvrn

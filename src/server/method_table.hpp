// The agent's methods: each name, the subsystem parser that reads its parameters, and the
// typed request it becomes. Sits above every subsystem, so the envelope layer below never
// needs to know what a method means.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "download/plan/download_request.hpp"
#include "protocol/envelope.hpp"
#include "server/session.hpp"
#include "server/transfer_control.hpp"
#include "upload/upload_params.hpp"
#include "upload/upload_requests.hpp"

namespace qvrn {

struct StatusRequest {};
struct ShutdownRequest {};
struct SetSessionRequest {
  Session session;
};
struct ClearSessionRequest {};

// The methods that dispatch answers at once.
using Method =
    std::variant<HelloRequest, StatusRequest, ShutdownRequest, SetSessionRequest,
                 ClearSessionRequest, UploadRequest, DownloadRequest, TransferControlRequest>;

struct Request {
  std::uint64_t id = 0;
  Method method;
};

// A startUpload: answered together with the ones received right behind it, while their
// journal headers are written (server/start_upload_batch.hpp).
struct StartUploadRequest {
  std::uint64_t id = 0;
  StartUploadParams params;
};

using IncomingRequest = std::variant<Request, StartUploadRequest>;

std::uint64_t request_id(const IncomingRequest& request);

// Checks the envelope, then offers the method to the agent's own methods (startUpload
// among them), the upload, download and transfer-control parsers, in that order. The first
// failure is the answer.
std::expected<IncomingRequest, RequestError> parse_request(std::string_view line);

}  // namespace qvrn

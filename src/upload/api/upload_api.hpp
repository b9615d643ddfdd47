// The service's upload API under {apiOrigin}/api/desktop/v1/uploads: initiate, part-urls,
// complete and abort, each a POST with a JSON body, the bearer token and the device id.
// Blocking; no retries (the upload worker decides those from the ApiError kind).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http_client.hpp"

namespace qvrn {

inline constexpr std::string_view UPLOADS_API_PATH = "/api/desktop/v1/uploads";
inline constexpr std::size_t API_MESSAGE_CHARS = 300;

struct ApiCredentials {
  std::string access_token;
  std::string api_origin;  // scheme and authority, no trailing "/"
  std::string device_id;
};

struct ApiError {
  enum class Kind {
    Unauthorized,  // 401
    Rejected,      // any other error status outside 500-599
    Server,        // 500-599
    Network,       // no HTTP response, or a success body that cannot be read
    BadResponse,   // a success body that is not the expected JSON
  };
  Kind kind;
  long status = 0;  // for Rejected and Server
  std::string message;
  // Network only: the call's stop flag ended it (the run is being paused, cancelled or
  // stopped), so this says nothing about the network or the service.
  bool stopped = false;
  bool operator==(const ApiError&) const = default;
};

struct InitiateRequest {
  std::string project_id;
  std::string file_name;
  std::uint64_t size = 0;
  std::uint32_t parts = 0;
  std::optional<std::string> mime_type;
  std::optional<std::string> task_id;
  std::optional<std::string> upload_session_id;
  bool keep_name = false;
};

struct PartUrl {
  std::uint32_t part_number = 0;
  std::string url;
  bool operator==(const PartUrl&) const = default;
};

struct Initiated {
  std::string id;    // the service's id of the upload (serverFileId)
  std::string name;  // the name the service recorded
  std::vector<PartUrl> parts;
};

struct CompletedPart {
  std::uint32_t part_number = 0;
  std::string etag;  // exactly as the object store returned it
};

// A success answer's body as JSON; a body that is not JSON is BadResponse "{suffix}: …".
std::expected<nlohmann::json, ApiError> success_body_json(std::string_view suffix,
                                                          std::string_view body);
// {origin}/api/desktop/v1/uploads{suffix}; the status, body and error rules of every call.
// Status 204 gives JSON null.
//
// Until the request has been handed to the connection whole, a stop requested of `stop`
// ends the call at once (connecting, sending, waiting for the network's answer), with a
// Network error whose `stopped` is set. After that only `stop_once_sent` does; without it
// the call runs to its end, because the service may already have acted on it.
std::expected<nlohmann::json, ApiError> post_json(
    const HttpClient& client, const ApiCredentials& credentials, std::string_view suffix,
    const nlohmann::json& body, const std::stop_token& stop, const std::stop_token& stop_once_sent);

// Stopped by `stop` only until its request is sent: an upload the service has made is
// recorded, so that it can be resumed or aborted.
std::expected<Initiated, ApiError> initiate_upload(const HttpClient& client,
                                                   const ApiCredentials& credentials,
                                                   const InitiateRequest& request,
                                                   const std::stop_token& stop);
// Stopped by `stop` at any moment: it changes nothing at the service.
std::expected<std::vector<PartUrl>, ApiError> request_part_urls(
    const HttpClient& client, const ApiCredentials& credentials, std::string_view server_file_id,
    const std::vector<std::uint32_t>& part_numbers, const std::stop_token& stop);
// The URLs of a part-urls answer: {"parts":[{"partNumber":…,"url":…},…]}, as returned;
// any other shape is BadResponse "part-urls: …".
std::expected<std::vector<PartUrl>, ApiError> part_urls_from_answer(const nlohmann::json& answer);
// The response body as parsed JSON (null for 204), passed on unchanged. Stopped by `stop`
// until its request is sent, and after that only by `cancel` (a paused upload learns
// whether it was completed; a cancelled one is aborted anyway).
std::expected<nlohmann::json, ApiError> complete_upload(
    const HttpClient& client, const ApiCredentials& credentials, std::string_view server_file_id,
    const std::vector<CompletedPart>& parts, const std::optional<std::string>& task_id,
    const std::optional<std::string>& folder_id,
    const std::optional<std::string>& upload_session_id, const std::stop_token& stop,
    const std::stop_token& cancel);
// Not stoppable: it is what a cancel ends with.
std::expected<void, ApiError> abort_upload(const HttpClient& client,
                                           const ApiCredentials& credentials,
                                           std::string_view server_file_id);

// The id as one path segment: every byte but A-Z a-z 0-9 - . _ ~ percent-encoded, so an id
// from the network cannot change which path is called.
std::string path_segment(std::string_view id);

}  // namespace qvrn

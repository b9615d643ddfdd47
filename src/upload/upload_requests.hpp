// The upload methods as requests: their names, their parameters, and the handler that
// answers each on the upload manager.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "protocol/error_code.hpp"
#include "upload/upload_manager.hpp"
#include "upload/upload_params.hpp"

namespace qvrn {

struct PauseUploadRequest {
  std::string upload_id;
};
struct ResumeUploadRequest {
  std::string upload_id;
};
struct CancelUploadRequest {
  std::string upload_id;
};
struct ListUploadsRequest {};

using UploadRequest = std::variant<StartUploadParams, PauseUploadRequest, ResumeUploadRequest,
                                   CancelUploadRequest, ListUploadsRequest>;

// nullopt when `method` is not an upload method; otherwise the request or the
// invalidParams message.
std::optional<std::expected<UploadRequest, std::string>> parse_upload_request(
    std::string_view method, const nlohmann::json& params);

// Answers every upload method but startUpload, which UploadManager::start_uploads answers
// (it suspends while journal headers are written); a startUpload here is refused as
// "internal" with START_UPLOAD_NOT_HERE and nothing is started.
inline constexpr const char* START_UPLOAD_NOT_HERE = "startUpload is answered with start_uploads";
std::expected<nlohmann::json, HandlerError> handle_upload_request(UploadManager& manager,
                                                                  const UploadRequest& request);

}  // namespace qvrn

// The upload methods answered at once, as requests: their names, their parameters, and the
// handler that answers each on the upload manager. startUpload is not among them:
// UploadManager::start_uploads answers it (it suspends while journal headers are written).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "protocol/error_code.hpp"
#include "upload/upload_manager.hpp"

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

using UploadRequest =
    std::variant<PauseUploadRequest, ResumeUploadRequest, CancelUploadRequest, ListUploadsRequest>;

// nullopt when `method` is not one of these upload methods; otherwise the request or the
// invalidParams message.
std::optional<std::expected<UploadRequest, std::string>> parse_upload_request(
    std::string_view method, const nlohmann::json& params);

std::expected<nlohmann::json, HandlerError> handle_upload_request(UploadManager& manager,
                                                                  const UploadRequest& request);

}  // namespace qvrn

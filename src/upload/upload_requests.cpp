#include "upload/upload_requests.hpp"

#include "upload/upload_params.hpp"

namespace qvrn {

std::optional<std::expected<UploadRequest, std::string>> parse_upload_request(
    std::string_view method, const nlohmann::json& params) {
  using Parsed = std::expected<UploadRequest, std::string>;
  if (method == "listUploads") return Parsed(UploadRequest(ListUploadsRequest{}));
  if (method != "pauseUpload" && method != "resumeUpload" && method != "cancelUpload") {
    return std::nullopt;
  }
  auto p = parse_upload_id(params);
  if (!p) return Parsed(std::unexpected(p.error()));
  if (method == "pauseUpload") return Parsed(UploadRequest(PauseUploadRequest{p->upload_id}));
  if (method == "resumeUpload") return Parsed(UploadRequest(ResumeUploadRequest{p->upload_id}));
  return Parsed(UploadRequest(CancelUploadRequest{p->upload_id}));
}

std::expected<nlohmann::json, HandlerError> handle_upload_request(UploadManager& manager,
                                                                  const UploadRequest& request) {
  return std::visit(
      [&](const auto& r) -> std::expected<nlohmann::json, HandlerError> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, PauseUploadRequest>) {
          return manager.pause_upload(r.upload_id);
        } else if constexpr (std::is_same_v<R, ResumeUploadRequest>) {
          return manager.resume_upload(r.upload_id);
        } else if constexpr (std::is_same_v<R, CancelUploadRequest>) {
          return manager.cancel_upload(r.upload_id);
        } else {
          return manager.list_uploads();
        }
      },
      request);
}

}  // namespace qvrn

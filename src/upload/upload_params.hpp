// Parameters of the upload methods: startUpload, and pauseUpload, resumeUpload and
// cancelUpload, which name an existing upload. Each parser returns the typed record or
// the first failing member's invalidParams message, members checked in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvrn {

inline constexpr std::size_t MAX_UPLOAD_PATH_CHARS = 4096;
inline constexpr std::size_t MAX_UPLOAD_ID_CHARS = 40;
inline constexpr std::size_t MAX_FILE_NAME_CHARS = 255;
inline constexpr std::size_t MAX_MIME_TYPE_CHARS = 200;
inline constexpr std::size_t MAX_UPLOAD_SESSION_ID_CHARS = 64;
inline constexpr std::uint64_t MAX_UPLOAD_CONCURRENCY = 16;

struct StartUploadParams {
  std::string path;        // absolute, exactly as sent
  std::string project_id;  // lower-case UUID
  std::optional<std::string> task_id;
  std::optional<std::string> folder_id;
  std::optional<std::uint64_t> concurrency;      // 1-16
  std::optional<std::string> file_name;          // 1-255 printable characters, untrimmed
  std::optional<std::string> mime_type;          // 1-200 printable characters
  std::optional<std::uint64_t> part_bytes;       // 5 MiB - 5 GiB
  std::optional<std::string> upload_session_id;  // 8-64 of [A-Za-z0-9-]
  bool keep_name = false;
};

struct UploadIdParams {
  std::string upload_id;  // 1-40 of [-0-9a-z]
};

std::expected<StartUploadParams, std::string> parse_start_upload(const nlohmann::json& params);
std::expected<UploadIdParams, std::string> parse_upload_id(const nlohmann::json& params);

// 1-40 characters of "-", "0"-"9", "a"-"z": the shape of upload ids and journal stems.
bool is_upload_id(std::string_view text);

}  // namespace qvrn

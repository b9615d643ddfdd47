// Parameters of the download methods and their file entries. Checks run in a fixed
// order and stop at the first failure, whose text is the invalidParams message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvrn {

inline constexpr std::uint64_t DEFAULT_CONNECTIONS = 6;
inline constexpr std::uint64_t MAX_CONNECTIONS = 16;
inline constexpr std::size_t MAX_FILES_PER_REQUEST = 500;
inline constexpr std::uint64_t MAX_DOWNLOAD_SIZE = 1ULL << 50;
inline constexpr std::size_t MAX_URL_BYTES = 8192;
inline constexpr std::size_t MAX_CONTENT_VERSION_BYTES = 1024;

struct FileSpec {
  std::string id;                     // 1-64 of [A-Za-z0-9_-]
  std::string url;                    // passes the URL rule; kept as sent
  std::uint64_t size = 0;             // at most 2^50
  std::vector<std::string> segments;  // 1-32 sanitised components, the last the file name
  std::optional<std::string> content_version;
  bool operator==(const FileSpec&) const = default;
};

struct DownloadStartRequest {
  std::string target_dir;
  std::uint64_t connections = DEFAULT_CONNECTIONS;
  bool more = false;
  std::vector<FileSpec> files;
  bool overwrite = false;
};
struct DownloadAddRequest {
  std::string job_id;
  std::vector<FileSpec> files;
  bool more = false;
};
struct DownloadPauseRequest {
  std::string job_id;
};
struct DownloadResumeRequest {
  std::string job_id;
};
struct DownloadCancelRequest {
  std::string job_id;
  // Once the job's fetches have stopped, remove the partial files and journals it left.
  bool discard = false;
};
struct DownloadStatusRequest {
  std::optional<std::string> job_id;  // none: every job
};

using DownloadRequest =
    std::variant<DownloadStartRequest, DownloadAddRequest, DownloadPauseRequest,
                 DownloadResumeRequest, DownloadCancelRequest, DownloadStatusRequest>;

// nullopt when `method` is not one of the six download methods.
std::optional<std::expected<DownloadRequest, std::string>> parse_download_request(
    std::string_view method, const nlohmann::json& params);

// One entry of `files`; `index` counts from 0.
std::expected<FileSpec, std::string> parse_file_spec(const nlohmann::json& entry,
                                                     std::size_t index);

// At most 8192 bytes, no white space or control character, and an origin that passes
// check_origin (https, or http to a loopback host).
bool is_download_url(std::string_view url);

}  // namespace qvrn

/*
 * Recognises the three methods that act on all transfers and builds their typed requests. An empty
 * optional means some other method; otherwise the inner value holds the request or an error
 * message.
 */
#include "server/transfer_control.hpp"

#include "protocol/params.hpp"

namespace qvrn {
namespace {

// Absent or null gives an empty optional, kept distinct from 0, which means unlimited.
std::expected<std::optional<std::uint64_t>, std::string> read_rate(const nlohmann::json& params,
                                                                   std::string_view key) {
  const nlohmann::json* value = find_param(params, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (auto rate = non_negative_integer(*value); rate && *rate <= MAX_BANDWIDTH_BYTES_PER_SEC) {
    return *rate;
  }
  return std::unexpected("params." + std::string(key) + " must be an integer 0\u2013" +
                         std::to_string(MAX_BANDWIDTH_BYTES_PER_SEC) + " (0 = unlimited)");
}

}  // namespace

std::optional<std::expected<TransferControlRequest, std::string>> parse_transfer_control(
    std::string_view method, const nlohmann::json& params) {
  if (method == "pauseAll") return PauseAllRequest{};
  if (method == "resumeAll") return ResumeAllRequest{};
  if (method != "setBandwidthLimit") return std::nullopt;
  auto upload = read_rate(params, "uploadBytesPerSec");
  if (!upload) return std::unexpected(upload.error());
  auto download = read_rate(params, "downloadBytesPerSec");
  if (!download) return std::unexpected(download.error());
  // Tests presence, not value: {"uploadBytesPerSec": 0} passes and leaves the download rate empty,
  // while two absent or null members are an error.
  if (!*upload && !*download) {
    return std::unexpected(std::string("give uploadBytesPerSec and/or downloadBytesPerSec"));
  }
  return SetBandwidthLimitRequest{*upload, *download};
}

}  // namespace qvrn

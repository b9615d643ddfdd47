// Parameters of the methods that steer every transfer at once: setBandwidthLimit,
// pauseAll and resumeAll.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace qvrn {

inline constexpr std::uint64_t MAX_BANDWIDTH_BYTES_PER_SEC = 10000000000ULL;

struct SetBandwidthLimitRequest {
  std::optional<std::uint64_t> upload_bytes_per_sec;
  std::optional<std::uint64_t> download_bytes_per_sec;
};
struct PauseAllRequest {};
struct ResumeAllRequest {};

using TransferControlRequest =
    std::variant<SetBandwidthLimitRequest, PauseAllRequest, ResumeAllRequest>;

// nullopt when `method` is not one of the three; otherwise the request or the
// invalidParams message.
std::optional<std::expected<TransferControlRequest, std::string>> parse_transfer_control(
    std::string_view method, const nlohmann::json& params);

}  // namespace qvrn

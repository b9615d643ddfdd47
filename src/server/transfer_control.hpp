// Parameters of the methods that steer every transfer at once: setBandwidthLimit,
// pauseAll and resumeAll.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/request.hpp"

namespace qvrn {

inline constexpr std::uint64_t MAX_BANDWIDTH_BYTES_PER_SEC = 10000000000ULL;

// nullopt when `method` is not one of the three; otherwise the request or the
// invalidParams message.
std::optional<std::expected<Method, std::string>> parse_transfer_control(
    std::string_view method, const nlohmann::json& params);

}  // namespace qvrn

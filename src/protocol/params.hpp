// Readers for members of a request's params object. Each fails with the invalidParams
// message a client sees.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvrn {

inline constexpr std::size_t SHORT_STRING_MAX_BYTES = 200;

// A JSON string of any length; absent, null or another type:
// "params.{key} must be a string".
std::expected<std::string, std::string> required_string(const nlohmann::json& params,
                                                        std::string_view key);

// Absent or null gives ""; a string of at most 200 bytes is taken; otherwise
// "params.{key} must be a short string".
std::expected<std::string, std::string> optional_short_string(const nlohmann::json& params,
                                                              std::string_view key);

// Absent or null gives false; otherwise "params.{key} must be a boolean".
std::expected<bool, std::string> optional_bool(const nlohmann::json& params, std::string_view key);

// The value of a JSON integer that is not negative (no fraction, no float form), else nullopt.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

// The member `key` of the params object, or nullptr when absent. `params` must be an object.
const nlohmann::json* find_param(const nlohmann::json& params, std::string_view key);
// The same, nullptr also when the member is null.
const nlohmann::json* find_present_param(const nlohmann::json& params, std::string_view key);

}  // namespace qvrn

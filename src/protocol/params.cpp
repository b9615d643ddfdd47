/*
 * Reads single members of a params object and turns a wrong type into a message naming the key.
 * The typed readers look members up through find_param and differ in how they treat absence:
 * required_string fails, while the optional ones return an empty string or false.
 */
#include "protocol/params.hpp"

namespace qvrn {
namespace {

std::string message(std::string_view key, std::string_view rule) {
  return "params." + std::string(key) + " must be " + std::string(rule);
}

}  // namespace

// The JSON parser stores a non-negative integer as unsigned; the second branch serves values built
// in code from signed integers. A parsed -1 fails both tests, and 1.0 is a float, so each gives
// nullopt.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

const nlohmann::json* find_param(const nlohmann::json& params, std::string_view key) {
  auto it = params.find(key);
  // The pointer refers into params, so it must not be used after params is destroyed or that
  // member is removed.
  return it == params.end() ? nullptr : &*it;
}

const nlohmann::json* find_present_param(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* value = find_param(params, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::expected<std::string, std::string> required_string(const nlohmann::json& params,
                                                        std::string_view key) {
  const nlohmann::json* value = find_param(params, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(message(key, "a string"));
  return value->get<std::string>();
}

std::expected<std::string, std::string> optional_short_string(const nlohmann::json& params,
                                                              std::string_view key) {
  const nlohmann::json* value = find_param(params, key);
  if (value == nullptr || value->is_null()) return std::string();
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // The size counts UTF-8 bytes, not characters: 200 pass, 201 fall through to the error.
    if (text.size() <= SHORT_STRING_MAX_BYTES) return text;
  }
  return std::unexpected(message(key, "a short string"));
}

std::expected<bool, std::string> optional_bool(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* value = find_param(params, key);
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  return std::unexpected(message(key, "a boolean"));
}

}  // namespace qvrn

/*
 * Reads typed members of one JSON object and throws an error naming the member at the first
 * mismatch. Mandatory accessors get the value from required(), then check its type before
 * converting it. mistyped() does not return, so the code after each check can rely on the type.
 */
#include "text/json_fields.hpp"

namespace qvrn {

void JsonFields::mistyped(const char* name, const char* expected) {
  throw JsonFieldError(std::string("invalid type for `") + name + "`: expected " + expected);
}

// A null member counts as present here. The reference points into the caller's object.
const nlohmann::json& JsonFields::required(const char* name) const {
  auto it = object_.find(name);
  if (it == object_.end()) throw JsonFieldError(std::string("missing field `") + name + "`");
  return *it;
}

std::string JsonFields::text(const char* name) const {
  const auto& v = required(name);
  if (!v.is_string()) mistyped(name, "a string");
  return v.get<std::string>();
}

// Negative numbers and floats such as 5.0 are refused, not converted.
std::uint64_t JsonFields::u64(const char* name) const {
  const auto& v = required(name);
  if (!v.is_number_unsigned()) mistyped(name, "an unsigned integer");
  return v.get<std::uint64_t>();
}

std::uint32_t JsonFields::u32(const char* name) const {
  const std::uint64_t v = u64(name);
  if (v > UINT32_MAX) mistyped(name, "a 32-bit unsigned integer");
  return static_cast<std::uint32_t>(v);
}

const nlohmann::json& JsonFields::array(const char* name) const {
  const auto& v = required(name);
  if (!v.is_array()) mistyped(name, "an array");
  return v;
}

std::optional<std::string> JsonFields::optional_text(const char* name) const {
  auto it = object_.find(name);
  if (it == object_.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) mistyped(name, "a string or null");
  return it->get<std::string>();
}

// Unlike optional_text(), null is not taken as absent: it throws.
bool JsonFields::flag(const char* name) const {
  auto it = object_.find(name);
  if (it == object_.end()) return false;
  if (!it->is_boolean()) mistyped(name, "a boolean");
  return it->get<bool>();
}

}  // namespace qvrn

// Reading typed members of a JSON object whose members are required unless said otherwise.
//
// The accessors throw JsonFieldError naming the member ("missing field `name`", "invalid
// type for `size`: expected an unsigned integer"); a parse function catches it at its top
// and returns the text as its error value. Nothing else throws it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qvrn {

struct JsonFieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class JsonFields {
 public:
  // `object` must be a JSON object and outlive this reader.
  explicit JsonFields(const nlohmann::json& object) : object_(object) {}

  const nlohmann::json& required(const char* name) const;
  std::string text(const char* name) const;
  std::uint64_t u64(const char* name) const;
  std::uint32_t u32(const char* name) const;
  const nlohmann::json& array(const char* name) const;
  // Absent or null gives nullopt.
  std::optional<std::string> optional_text(const char* name) const;
  // Absent gives false.
  bool flag(const char* name) const;

 private:
  [[noreturn]] static void mistyped(const char* name, const char* expected);
  const nlohmann::json& object_;
};

}  // namespace qvrn

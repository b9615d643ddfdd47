// Decimal numbers written as plain ASCII digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvrn {

// The value of 1 or more ASCII digits (no sign, no spaces), or nullopt when the text is
// anything else or the value exceeds `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace qvrn

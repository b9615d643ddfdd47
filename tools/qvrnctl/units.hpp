// Human units for rates, sizes and durations: "10M" in, "12.5 MiB/s" out. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvrnctl {

// A rate in bytes per second: a number (decimals allowed) with an optional unit k, M, G or T
// (powers of 1024, either case), optionally followed by "B", "iB" and "/s"; "0", "off" and
// "unlimited" mean no limit. For example 10M, 512k, 1.5MiB/s. The error names the text.
std::expected<std::uint64_t, std::string> parse_rate(std::string_view text);

// 1536 → "1.5 KiB"; below 1024 → "512 B".
std::string format_bytes(std::uint64_t bytes);

// "1.5 MiB/s"; 0 → "unlimited" when `zero_is_unlimited`, else "0 B/s".
std::string format_rate(double bytes_per_second, bool zero_is_unlimited = false);

// "42s", "3m05s", "2h07m"; nullopt → "--".
std::string format_duration(std::optional<std::chrono::seconds> duration);

}  // namespace qvrnctl

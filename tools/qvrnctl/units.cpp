/*
 * Turns typed rates into whole bytes per second and turns byte counts, rates and durations into
 * short display text. Parsing consumes the text from left to right: number, scale letter, then
 * byte suffix, and anything left over is an error. Rate output reuses the size formatter, so both
 * scale by 1024. No state is kept between calls.
 */
#include "units.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qvrnctl {
namespace {

// `lower` must already be lowercase, since only `text` is folded.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

std::optional<int> unit_power(char unit) {
  switch (std::tolower(static_cast<unsigned char>(unit))) {
    case 'k':
      return 1;
    case 'm':
      return 2;
    case 'g':
      return 3;
    case 't':
      return 4;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_rate(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(
        fmt::format("\"{}\" is not a rate (for example 10M, 512k, 1.5MiB/s, or 0 for none)", text));
  };
  if (equals_lower(text, "off") || equals_lower(text, "unlimited")) return 0;
  double number = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::fixed);
  // "inf" and "nan" parse successfully, so the finite check has to reject them.
  if (error != std::errc() || !std::isfinite(number) || number < 0) return bad();
  std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (rest.ends_with("/s")) rest.remove_suffix(2);
  int power = 0;
  if (!rest.empty()) {
    if (auto p = unit_power(rest.front())) {
      power = *p;
      rest.remove_prefix(1);
      // The "i" forms count only after a scale letter: "10MiB" passes, "10iB" fails.
      if (rest == "i" || rest == "iB" || rest == "ib") rest = {};
    }
  }
  if (rest == "B" || rest == "b") rest = {};
  if (!rest.empty()) return bad();
  const double bytes = std::round(number * std::pow(1024.0, power));
  // As a double this limit is 2^64, the first value that would not fit the cast.
  if (bytes >= 18446744073709551615.0) return bad();
  return static_cast<std::uint64_t>(bytes);
}

std::string format_bytes(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 5> UNITS{"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Stopping at the last unit keeps the index in range, so 1024 PiB prints as "1024.0 PiB".
  while (value >= 1024 && unit + 1 < UNITS.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

std::string format_rate(double bytes_per_second, bool zero_is_unlimited) {
  if (bytes_per_second <= 0) return zero_is_unlimited ? "unlimited" : "0 B/s";
  // The cast drops fractions, so 0.5 gives "0 B/s" even when zero means unlimited.
  return format_bytes(static_cast<std::uint64_t>(bytes_per_second)) + "/s";
}

std::string format_duration(std::optional<std::chrono::seconds> duration) {
  if (!duration || duration->count() < 0) return "--";
  const auto s = duration->count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  // 7620 seconds gives 2 hours and 420 / 60 = 7 minutes, "2h07m"; from 100 hours minutes are
  // dropped.
  if (s < 100 * 3600) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}h", s / 3600);
}

}  // namespace qvrnctl

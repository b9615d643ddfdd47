// The facts of a source file that tell whether it changed since its upload started.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qvrn {

struct SourceFacts {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool operator==(const SourceFacts&) const = default;
};

// Whole milliseconds since the Unix epoch (seconds × 1000 + nanoseconds ÷ 1,000,000); 0
// for a time before the epoch.
std::uint64_t modified_ms(const struct stat& st);

// Size and modified_ms of `path`, following symbolic links. The error is the operating
// system's text.
std::expected<SourceFacts, std::string> source_facts(const std::filesystem::path& path);

}  // namespace qvrn

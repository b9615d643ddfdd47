// The arithmetic of cutting a file into multipart-upload parts. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

namespace qvrn {

inline constexpr std::uint64_t DEFAULT_PART_BYTES = 67108864;  // 64 MiB
inline constexpr std::uint64_t MIN_PART_BYTES = 5242880;       // 5 MiB
inline constexpr std::uint64_t MAX_PART_BYTES = 5368709120;    // 5 GiB
inline constexpr std::uint64_t MAX_PARTS = 10000;
inline constexpr std::uint64_t PART_SIZE_STEP = 1048576;  // 1 MiB
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = MAX_PARTS * MAX_PART_BYTES;
inline constexpr std::uint64_t DEFAULT_CONCURRENCY = 4;

struct UploadPlan {
  std::uint64_t part_bytes = 0;
  std::uint32_t parts_total = 0;
  std::uint64_t concurrency = 0;
  bool operator==(const UploadPlan&) const = default;
};

// The byte range of one part in the source file.
struct PartRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t part_number = 0;  // from 1
  bool operator==(const PartRange&) const = default;
};

// Fails with "the file is empty or too large to upload".
std::expected<UploadPlan, std::string> plan_upload(
    std::uint64_t size, std::optional<std::uint64_t> requested_part_bytes,
    std::optional<std::uint64_t> requested_concurrency);

// ceil(size / part_bytes), at least 1, saturating at 2^32 - 1.
std::uint32_t parts_total(std::uint64_t size, std::uint64_t part_bytes);

// Fails with "part {n} is outside the file".
std::expected<PartRange, std::string> part_range(std::uint64_t size, std::uint64_t part_bytes,
                                                 std::uint32_t n);

struct JournalProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t parts_done = 0;
  bool operator==(const JournalProgress&) const = default;
};

// What the recorded parts (part number -> ETag) add up to.
JournalProgress journal_progress(std::uint64_t size, std::uint64_t part_bytes,
                                 const std::map<std::uint32_t, std::string>& recorded);

}  // namespace qvrn

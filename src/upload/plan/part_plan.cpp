/*
 * Chooses a part size for a file and derives part counts, byte ranges and journal totals from it.
 * The count and the ranges share one rounded-up division, so they agree on which part is last.
 */
#include "upload/plan/part_plan.hpp"

#include <algorithm>

namespace qvrn {
namespace {

// Adding the remainder test avoids the overflow that a + b - 1 could cause; b must not be zero.
std::uint64_t div_round_up(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

std::uint32_t parts_total(std::uint64_t size, std::uint64_t part_bytes) {
  const std::uint64_t q = div_round_up(size, part_bytes);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(q, 1, UINT32_MAX));
}

std::expected<UploadPlan, std::string> plan_upload(
    std::uint64_t size, std::optional<std::uint64_t> requested_part_bytes,
    std::optional<std::uint64_t> requested_concurrency) {
  if (size == 0 || size > MAX_UPLOAD_BYTES) {
    return std::unexpected(std::string("the file is empty or too large to upload"));
  }
  std::uint64_t p = requested_part_bytes
                        ? std::clamp(*requested_part_bytes, MIN_PART_BYTES, MAX_PART_BYTES)
                        : DEFAULT_PART_BYTES;
  if (div_round_up(size, p) > MAX_PARTS) {
    // For 1 TiB, 64 MiB parts would number 16384. A ten-thousandth of the size, rounded up to
    // whole MiB, is 105 MiB, which gives 9987 parts.
    p = std::min(div_round_up(div_round_up(size, MAX_PARTS), PART_SIZE_STEP) * PART_SIZE_STEP,
                 MAX_PART_BYTES);
  }
  return UploadPlan{p, parts_total(size, p), requested_concurrency.value_or(DEFAULT_CONCURRENCY)};
}

std::expected<PartRange, std::string> part_range(std::uint64_t size, std::uint64_t part_bytes,
                                                 std::uint32_t n) {
  if (n == 0 || n > parts_total(size, part_bytes)) {
    return std::unexpected("part " + std::to_string(n) + " is outside the file");
  }
  // Widened before multiplying, as offsets exceed 32 bits. With 150 MiB in 64 MiB parts, part 3
  // starts at 128 MiB and is 22 MiB long.
  const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * part_bytes;
  return PartRange{offset, std::min(part_bytes, size - offset), n};
}

JournalProgress journal_progress(std::uint64_t size, std::uint64_t part_bytes,
                                 const std::map<std::uint32_t, std::string>& recorded) {
  JournalProgress progress{0, recorded.size()};
  for (const auto& [n, etag] : recorded) {
    if (auto range = part_range(size, part_bytes, n)) progress.bytes_done += range->length;
  }
  return progress;
}

}  // namespace qvrn

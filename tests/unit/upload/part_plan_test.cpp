/*
 * Pins the arithmetic that cuts an upload into numbered parts. plan_upload picks part size, part
 * count and concurrency from the file size and optional requests, part_range turns a part number
 * counted from 1 into an offset and length, and journal_progress adds up the lengths of recorded
 * parts. Refusals come back as texts, which are compared whole.
 */
#include "upload/plan/part_plan.hpp"

#include <gtest/gtest.h>

namespace qvrn {
namespace {

TEST(PlanUpload, WorkedExamples) {
  const struct {
    std::uint64_t size;
    std::optional<std::uint64_t> requested;
    std::uint64_t part_bytes;
    std::uint32_t parts;
  } cases[] = {
      {1, std::nullopt, 67108864, 1},
      {67108864, std::nullopt, 67108864, 1},
      {67108865, std::nullopt, 67108864, 2},
      {104857600, std::nullopt, 67108864, 2},
      {671088640000, std::nullopt, 67108864, 10000},
      {671088640001, std::nullopt, 68157440, 9847},
      {1099511627776, std::nullopt, 110100480, 9987},
      {107374182400, 5242880, 11534336, 9310},
      {53687091200000, std::nullopt, 5368709120, 10000},
      {10, 1, 5242880, 1},               // clamped up
      {10, 99999999999, 5368709120, 1},  // clamped down
  };
  // Part size grows in whole MiB to stay within 10000 parts: 107374182400 bytes at the requested
  // 5242880 would need 20480, so 11 MiB is used, giving 9310.
  for (const auto& c : cases) {
    auto plan = plan_upload(c.size, c.requested, std::nullopt);
    ASSERT_TRUE(plan.has_value()) << c.size;
    EXPECT_EQ(*plan, (UploadPlan{c.part_bytes, c.parts, 4})) << c.size;
    // Together these bounds say that the last part is not empty and that the parts cover the file.
    EXPECT_LT(plan->part_bytes * (plan->parts_total - 1), c.size);
    EXPECT_LE(c.size, plan->part_bytes * plan->parts_total);
  }
  EXPECT_EQ(plan_upload(1, std::nullopt, 16)->concurrency, 16u);
  for (std::uint64_t size : {std::uint64_t{0}, MAX_UPLOAD_BYTES + 1, UINT64_MAX}) {
    EXPECT_EQ(plan_upload(size, std::nullopt, std::nullopt).error(),
              "the file is empty or too large to upload");
  }
}

TEST(PartRange, EdgesAndTheShortLastPart) {
  EXPECT_EQ(part_range(1, DEFAULT_PART_BYTES, 1), (PartRange{0, 1, 1}));
  EXPECT_EQ(part_range(67108865, DEFAULT_PART_BYTES, 2), (PartRange{67108864, 1, 2}));
  EXPECT_EQ(part_range(67108865, DEFAULT_PART_BYTES, 0).error(), "part 0 is outside the file");
  EXPECT_EQ(part_range(67108865, DEFAULT_PART_BYTES, 3).error(), "part 3 is outside the file");
  EXPECT_EQ(part_range(MAX_UPLOAD_BYTES, MAX_PART_BYTES, 10000),
            (PartRange{MAX_UPLOAD_BYTES - MAX_PART_BYTES, MAX_PART_BYTES, 10000}));
  EXPECT_EQ(parts_total(0, 5), 1u);
  // The count saturates instead of wrapping.
  EXPECT_EQ(parts_total(UINT64_MAX, 1), UINT32_MAX);
}

TEST(JournalProgress, SumsRecordedPartsInRange) {
  const std::uint64_t size = 2 * 5242880 + 100;
  EXPECT_EQ(journal_progress(size, 5242880, {{1, "a"}, {3, "c"}}),
            (JournalProgress{5242880 + 100, 2}));
  // Part 4 lies outside the three-part file: it adds no bytes but is still counted.
  EXPECT_EQ(journal_progress(size, 5242880, {{4, "d"}}), (JournalProgress{0, 1}));
  EXPECT_EQ(journal_progress(size, 5242880, {}), (JournalProgress{0, 0}));
}

}  // namespace
}  // namespace qvrn

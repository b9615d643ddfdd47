// Which part failures are retried, how long the back-off lasts, and how they read.
#include "upload/retry_policy.hpp"

#include <gtest/gtest.h>

namespace qvrn {
namespace {

using namespace std::chrono_literals;
using K = PartError::Kind;

// The status alone does not decide. A 400 is retried with the code RequestTimeout but fails with
// BadDigest, and 501 and 505 fail although the 5xx rows around them are retried. A 403 asks for a
// newly signed URL instead of a plain retry.
TEST(RetryPolicy, Classification) {
  const std::vector<std::pair<PartError, PartErrorAction>> cases = {
      {{K::Network, 0, "", "reset"}, PartErrorAction::Retry},
      {{K::Status, 408}, PartErrorAction::Retry},
      {{K::Status, 429}, PartErrorAction::Retry},
      {{K::Status, 500}, PartErrorAction::Retry},
      {{K::Status, 503, "SlowDown"}, PartErrorAction::Retry},
      {{K::Status, 506}, PartErrorAction::Retry},
      {{K::Status, 599}, PartErrorAction::Retry},
      {{K::Status, 400, "RequestTimeout"}, PartErrorAction::Retry},
      {{K::Status, 400, "BadDigest"}, PartErrorAction::Fail},
      {{K::Status, 403, "AccessDenied"}, PartErrorAction::Resign},
      {{K::Status, 501}, PartErrorAction::Fail},
      {{K::Status, 505}, PartErrorAction::Fail},
      {{K::Status, 404, "NoSuchUpload"}, PartErrorAction::Fail},
      {{K::Status, 200, "no ETag on the part response"}, PartErrorAction::Fail},
      {{K::Local, 0, "", "read source: EIO"}, PartErrorAction::Fail},
      {{K::Evicted}, PartErrorAction::Fail},
      {{K::Cancelled}, PartErrorAction::Fail},
  };
  for (const auto& [error, action] : cases) {
    EXPECT_EQ(classify_part_error(error), action) << part_error_debug(error);
  }
}

TEST(RetryPolicy, DelaysLieInTheirRangeAndSpreadOverIt) {
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
    // The base doubles with each attempt, from 1 times the constant at attempt 1 to 16 times at
    // attempt 5. A delay may equal half the base but stays below the base itself.
    const auto base = std::chrono::nanoseconds(RETRY_BASE_DELAY) * (1 << (attempt - 1));
    std::set<std::int64_t> seen;
    for (std::uint32_t n = 1; n <= 200; ++n) {
      const auto delay = retry_delay(n, attempt);
      EXPECT_GE(delay, base / 2);
      EXPECT_LT(delay, base);
      seen.insert(delay.count());
    }
    // At least 191 of the 200 parts must get different delays, which leaves room for a few chance
    // collisions.
    EXPECT_GT(seen.size(), 190u);  // keyed per part and attempt, not one fixed value
  }
}

// Delays keep their full nanosecond precision and lose trailing zeros. The unit changes to seconds
// at exactly 1 s, so one nanosecond less still reads in milliseconds and is not rounded up.
TEST(RetryPolicy, TextsOfDelaysErrorsAndFailures) {
  EXPECT_EQ(delay_text(312500us), "312.5ms");
  EXPECT_EQ(delay_text(250ms), "250ms");
  EXPECT_EQ(delay_text(1s), "1s");
  EXPECT_EQ(delay_text(1250ms), "1.25s");
  EXPECT_EQ(delay_text(std::chrono::nanoseconds(999'999'999)), "999.999999ms");
  EXPECT_EQ(delay_text(std::chrono::nanoseconds(2'000'000'001)), "2.000000001s");

  EXPECT_EQ(part_error_debug({K::Status, 503, "SlowDown"}), R"(Status(503, "SlowDown"))");
  // The expected text is a raw string: the quotes and the line break appear in it as backslash
  // escapes, which keeps the debug text on one line.
  EXPECT_EQ(part_error_debug({K::Network, 0, "", "say \"hi\"\n"}), R"(Network("say \"hi\"\n"))");
  EXPECT_EQ(part_error_debug({K::Evicted}), "Evicted");

  EXPECT_EQ(failure_from_part_error(4, {K::Status, 500, "InternalError"}),
            (UploadFailure{"partRejected", "part 4: HTTP 500 InternalError", true}));
  EXPECT_EQ(failure_from_part_error(4, {K::Network, 0, "", "reset"}),
            (UploadFailure{"network", "part 4: reset", true}));
  EXPECT_EQ(failure_from_part_error(4, {K::Local, 0, "", "read source: EIO"}),
            (UploadFailure{"sourceUnreadable", "part 4: read source: EIO", true}));
  EXPECT_TRUE(failure_from_part_error(4, {K::Evicted}).message.starts_with("evicted: "));
  // A cancel is not the fault of one part, so its message carries no part number, unlike the
  // rejected, network and local failures above.
  EXPECT_EQ(failure_from_part_error(4, {K::Cancelled}),
            (UploadFailure{"cancelled", "cancelled", true}));
}

}  // namespace
}  // namespace qvrn

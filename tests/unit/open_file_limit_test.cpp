/*
 * Runs raise_open_file_limit against an in-memory kernel and compares the lines it returns word
 * for word. Each case sets up a FakeKernel and passes in its callbacks from ops(); the callbacks
 * work on the fake itself, so the cases that raise the limit can read the outcome from
 * kernel.limit afterwards. The process's real limit plays no part in the fake's answers.
 */
#include "open_file_limit.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qvrn {
namespace {

constexpr std::uint64_t UNLIMITED = UINT64_MAX;

// A kernel with a current limit, an optional per-process maximum that makes larger soft
// limits fail with EINVAL, and knobs for failures.
struct FakeKernel {
  // The tests fill these fields with designated initializers, so the struct must stay an aggregate
  // and the initializers must follow the declaration order. Only a successful set changes `limit`.
  FileLimit limit;
  std::optional<std::uint64_t> per_process_max = std::nullopt;
  // Can hold a usable value, a negative one or an error, since the code under test reports each
  // differently.
  std::expected<std::int64_t, std::string> sysctl = 0;
  int set_error = 0;
  bool get_fails_after_set = false;
  bool set_called = false;

  FileLimitOps ops() {
    // The callbacks capture `this`, so the fake must stay alive and in place while they are in
    // use.
    return FileLimitOps{
        [this]() -> std::expected<FileLimit, std::string> {
          // The first read has to succeed, because it supplies the starting limit; only reads
          // after a set attempt fail.
          if (get_fails_after_set && set_called)
            return std::unexpected(std::string("read back failed"));
          return limit;
        },
        [this](FileLimit wanted) -> std::expected<void, std::pair<int, std::string>> {
          set_called = true;
          // Comes before the per-process check, so a chosen errno wins whatever value is asked
          // for.
          if (set_error != 0) return std::unexpected(std::pair{set_error, std::string("refused")});
          // A request equal to the maximum is accepted, which is what lets the retry with 8000
          // succeed.
          if (per_process_max && wanted.cur > *per_process_max) {
            return std::unexpected(
                std::pair{EINVAL, std::string("Invalid argument (os error 22)")});
          }
          limit = wanted;
          return {};
        },
        [this] { return sysctl; }};
  }
};

TEST(OpenFileLimit, RaisesTowardsTargetCappedByHardLimit) {
  // The target is 10240. A hard limit of 4096 caps it, and a soft limit of 20000 is already above
  // it and must not be lowered.
  const struct {
    FileLimit start;
    std::uint64_t expected_cur;
    std::vector<std::string> lines;
  } cases[] = {
      {{256, UNLIMITED},
       10240,
       {"open-file limit raised from 256 to 10240 (hard 18446744073709551615)"}},
      {{256, 4096}, 4096, {"open-file limit raised from 256 to 4096 (hard 4096)"}},
      {{20000, UNLIMITED}, 20000, {"open-file limit 20000 (hard 18446744073709551615)"}},
      {{4096, 4096}, 4096, {"open-file limit 4096 (hard 4096)"}},
  };
  for (const auto& c : cases) {
    FakeKernel kernel{.limit = c.start};
    EXPECT_EQ(raise_open_file_limit(kernel.ops()), c.lines);
    EXPECT_EQ(kernel.limit.cur, c.expected_cur);
    // Only the soft limit may move; the hard limit has to come back unchanged.
    EXPECT_EQ(kernel.limit.max, c.start.max);
  }
}

TEST(OpenFileLimit, RetriesWithPerProcessMaximumAfterEinval) {
  // The first request, 10240, is over 8000 and gets EINVAL. The sysctl then offers 8000, which is
  // above the current 256, so a second request is made and accepted.
  FakeKernel kernel{.limit = {256, UNLIMITED}, .per_process_max = 8000, .sysctl = 8000};
  EXPECT_EQ(raise_open_file_limit(kernel.ops()),
            (std::vector<std::string>{
                "open-file limit 10240 refused (Invalid argument (os error 22)); retrying with "
                "kern.maxfilesperproc 8000",
                "open-file limit raised from 256 to 8000 (hard 18446744073709551615)"}));
  EXPECT_EQ(kernel.limit.cur, 8000u);
}

TEST(OpenFileLimit, ReportsEveryWayItCanStayLow) {
  const std::string stays =
      "open-file limit stays 256: raising it to 10240 failed: Invalid argument (os error 22)";
  {
    // 100 is below the current 256, so a retry would lower the limit; the code reports that and
    // stays at 256.
    FakeKernel kernel{.limit = {256, UNLIMITED}, .per_process_max = 100, .sysctl = 100};
    EXPECT_EQ(raise_open_file_limit(kernel.ops()),
              (std::vector<std::string>{
                  "open-file limit 10240 refused; kern.maxfilesperproc 100 gives no higher value",
                  stays}));
  }
  {
    // The read itself succeeds here, but a negative value is reported as unreadable, just like a
    // failed read.
    FakeKernel kernel{.limit = {256, UNLIMITED}, .per_process_max = 100, .sysctl = -3};
    EXPECT_EQ(
        raise_open_file_limit(kernel.ops()),
        (std::vector<std::string>{
            "open-file limit: kern.maxfilesperproc unreadable: negative kern.maxfilesperproc -3",
            stays}));
  }
  {
    FakeKernel kernel{.limit = {256, UNLIMITED},
                      .per_process_max = 100,
                      .sysctl = std::unexpected(std::string("nope"))};
    EXPECT_EQ(raise_open_file_limit(kernel.ops()),
              (std::vector<std::string>{"open-file limit: kern.maxfilesperproc unreadable: nope",
                                        stays}));
  }
  {
    // With EPERM instead of EINVAL, no line mentions the per-process maximum.
    FakeKernel kernel{.limit = {256, UNLIMITED}, .set_error = EPERM};
    EXPECT_EQ(raise_open_file_limit(kernel.ops()),
              (std::vector<std::string>{
                  "open-file limit stays 256: raising it to 10240 failed: refused"}));
  }
  {
    // The set succeeds and only the read back fails, so the line gives the requested 10240 and not
    // a confirmed value.
    FakeKernel kernel{.limit = {256, UNLIMITED}, .get_fails_after_set = true};
    EXPECT_EQ(raise_open_file_limit(kernel.ops()),
              (std::vector<std::string>{
                  "open-file limit raised to 10240, but cannot be read back: read back failed"}));
  }
}

}  // namespace
}  // namespace qvrn

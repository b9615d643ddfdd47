#include "platform/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qvrn {
namespace {

TEST(Durable, FlushesFilesAndLogsARefusalOncePerFlavour) {
  test::TempDir dir;
  const int fd = ::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_TRUE(sync_barrier(fd).has_value());
  EXPECT_TRUE(sync_full(fd).has_value());
  ::close(fd);

  // A pipe refuses both flushes with EINVAL: the fallback runs, fails the same way, and the
  // error comes back; the line is written once per flavour however often it happens.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sync_barrier(pipe_fds[1]).error(), EINVAL);
    EXPECT_EQ(sync_full(pipe_fds[1]).error(), EINVAL);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  const std::string barrier =
      "[qvrn-agent] durable: this volume refused F_BARRIERFSYNC (Invalid argument (os error 22)); "
      "using fsync "
      "instead (logged once)\n";
  const std::string full =
      "[qvrn-agent] durable: this volume refused F_FULLFSYNC (Invalid argument (os error 22)); "
      "using fsync "
      "instead (logged once)\n";
  EXPECT_EQ(log, barrier + full);
}

}  // namespace
}  // namespace qvrn

/*
 * Checks where the agent's socket and data folder go and which folders are refused for the socket.
 * Home, uid, instance and folder status are passed in as plain values, so the expectations do not
 * depend on the user running the tests. Paths and messages are compared in full, so a changed
 * folder name or wording must be changed here too.
 */
#include "endpoint/socket_path.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qvrn {
namespace {

// A home folder whose primary socket path has exactly `total` bytes.
std::string home_for_length(std::size_t total, const std::optional<std::string>& instance) {
  // The two single bytes are the slashes around the run folder. With no instance this is 1 + 41 +
  // 1 + 10 = 53, so a total of 103 gives a home of 50 bytes.
  const std::size_t suffix =
      1 + RUN_FOLDER_BELOW_HOME.size() + 1 + socket_file_name(instance).size();
  // `total` must be greater than `suffix`, or the unsigned subtraction wraps to a huge length.
  return "/" + std::string(total - suffix - 1, 'h');
}

TEST(SocketPath, PrimaryPathUpTo103BytesElseTmpFallback) {
  const std::optional<std::string> none;
  const std::string home103 = home_for_length(103, none);
  auto exact = choose_socket_path(home103, 501, none);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 103u);
  EXPECT_EQ(*exact, home103 + "/Library/Application Support/Quorvelle/run/agent.sock");

  EXPECT_EQ(choose_socket_path(home_for_length(104, none), 501, none),
            "/tmp/quorvelle-501/agent.sock");
  EXPECT_EQ(choose_socket_path(std::nullopt, 501, std::string("work-2")),
            "/tmp/quorvelle-501/agent-work-2.sock");
  EXPECT_EQ(choose_socket_path(std::string("/Users/ann"), 501, std::string("b")),
            "/Users/ann/Library/Application Support/Quorvelle/run/agent-b.sock");
}

TEST(SocketPath, LongHomeFallsBackEvenWithTheLongestUidAndInstance) {
  const std::string instance(32, 'x');
  // Even with a ten-digit uid and 32 characters of instance, the fallback is only 69 bytes long.
  auto path = choose_socket_path(std::string(200, 'h'), 4294967295u, instance);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "/tmp/quorvelle-4294967295/agent-" + instance + ".sock");
}

TEST(DataDir, DefaultFolderNames) {
  EXPECT_EQ(data_dir_below("/h", std::nullopt), "/h/Library/Application Support/Quorvelle/agent");
  EXPECT_EQ(data_dir_below("/h", std::string("w")),
            "/h/Library/Application Support/Quorvelle/agent-w");
}

TEST(SocketFolder, ProblemsInCheckOrder) {
  // Some rows have two faults, which fixes the order: the symlink is also not a folder, and the
  // folder of uid 0 also has mode 755. The 01700 row shows that a sticky bit is no problem.
  const struct {
    FolderStatus status;
    std::optional<std::string> problem;
  } cases[] = {
      {{false, true, 501, S_IFDIR | 0700}, std::nullopt},
      {{true, false, 501, S_IFLNK | 0777}, "is a symlink"},
      {{false, false, 501, S_IFREG | 0600}, "is not a folder"},
      {{false, true, 0, S_IFDIR | 0755}, "belongs to uid 0"},
      {{false, true, 501, S_IFDIR | 0755}, "is open to other users (mode 755)"},
      {{false, true, 501, S_IFDIR | 0701}, "is open to other users (mode 701)"},
      {{false, true, 501, S_IFDIR | 0500}, "is not usable by its owner (mode 500)"},
      {{false, true, 501, S_IFDIR | 0300}, "is not usable by its owner (mode 300)"},
      {{false, true, 501, S_IFDIR | 01700}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_folder_problem(c.status, 501), c.problem) << c.status.mode;
  }
  EXPECT_EQ(unsafe_folder_message("/r", "is a symlink", 501),
            "/r is a symlink; the agent's socket folder must be a private folder of uid 501");
}

}  // namespace
}  // namespace qvrn

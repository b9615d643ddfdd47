// Where a download lands: folders made inside the download folder by name in their
// parent, links that lead out refused however another process swaps them meanwhile, the
// download folder held to the one the job started with, and the claims of targets.
#include "download/paths/target_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support/temp_dir.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;

FolderStart started(const fs::path& root) {
  EXPECT_TRUE(make_directories_durably(root, 0777).has_value());
  auto start = start_download_folder(root.string());
  EXPECT_TRUE(start.has_value()) << start.error().message;
  return start.value_or(FolderStart{});
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The folder a target's descriptor is open on is the folder at `path`.
void expect_folder_is(const OpenTarget& target, const fs::path& path) {
  struct stat opened {};
  ASSERT_EQ(::fstat(target.folder.fd(), &opened), 0);
  const struct stat named = stat_of(path);
  EXPECT_EQ(opened.st_dev, named.st_dev);
  EXPECT_EQ(opened.st_ino, named.st_ino) << "the file would not land in " << path;
}

std::set<std::string> tree_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.insert(entry.path().lexically_relative(folder).string());
  return names;
}

TEST(TargetPaths, MakesFoldersInsideAndRefusesLinksThatLeadOut) {
  test::TempDir dir;
  const fs::path root = dir.path() / "Downloads";
  DownloadFolder folder(root.string() + "/", started(root));
  auto nested = folder.open_target({"a", "b", "f.txt"}, real_file_system());
  ASSERT_TRUE(nested.has_value()) << nested.error().message;
  EXPECT_EQ(nested->path, root / "a" / "b" / "f.txt");
  EXPECT_EQ(nested->key, target_key(root / "a" / "b" / "f.txt"));
  expect_folder_is(*nested, root / "a" / "b");

  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "out");
  fs::create_directory_symlink(dir.path(), root / "up");
  fs::create_directory_symlink(root / "a", root / "inner");
  fs::create_directory_symlink(root, root / "self");
  const struct {
    std::vector<std::string> segments;
    const char* lands_in;  // nullptr: refused as outside
  } cases[] = {
      {{"out", "sub", "f.txt"}, nullptr},
      {{"out", "f.txt"}, nullptr},
      {{"up", "Downloads", "f.txt"}, nullptr},
      {{"inner", "c", "f.txt"}, "a/c"},
      {{"self", "f.txt"}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments.front());
    auto target = folder.open_target(c.segments, real_file_system());
    if (c.lands_in == nullptr) {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error().message, OUTSIDE_DOWNLOAD_FOLDER);
    } else {
      ASSERT_TRUE(target.has_value()) << target.error().message;
      expect_folder_is(*target, root / c.lands_in);
      EXPECT_EQ(target->key, target_key(root / c.lands_in / "f.txt"));
    }
  }
  EXPECT_EQ(tree_of(dir.path() / "elsewhere"), std::set<std::string>{});
}

// Swaps the folder `d0` in the download folder with a link `d0.flip` to a folder outside
// (RENAME_EXCHANGE, one step) right before the calls a schedule names, as another process
// could at any moment.
class FolderFlipper final : public FileSystemWrapper {
 public:
  FolderFlipper(const fs::path& root, std::function<bool(int call)> flip_before)
      : FileSystemWrapper(real_file_system()),
        root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        flip_before_(std::move(flip_before)) {}
  ~FolderFlipper() override { ::close(root_); }

  std::expected<int, int> open_folder(const fs::path& folder) override {
    flip();
    return FileSystemWrapper::open_folder(folder);
  }
  std::expected<int, int> open_folder_at(int folder, const std::string& name,
                                         FolderOpen how) override {
    flip();
    return FileSystemWrapper::open_folder_at(folder, name, how);
  }
  std::expected<void, int> make_directory_at(int folder, const std::string& name,
                                             mode_t mode) override {
    flip();
    return FileSystemWrapper::make_directory_at(folder, name, mode);
  }
  std::expected<void, int> sync_folder(int folder) override {
    flip();
    return FileSystemWrapper::sync_folder(folder);
  }
  std::expected<struct stat, int> stat_at(int folder, const std::string& name) override {
    flip();
    return FileSystemWrapper::stat_at(folder, name);
  }
  std::expected<struct stat, int> fstat(int fd) override {
    flip();
    return FileSystemWrapper::fstat(fd);
  }

 private:
  void flip() {
    if (flip_before_(++calls_)) {
      ASSERT_EQ(::renameat2(root_, "d0", root_, "d0.flip", RENAME_EXCHANGE), 0);
    }
  }
  const int root_;
  const std::function<bool(int)> flip_before_;
  int calls_ = 0;
};

TEST(TargetPaths, AFolderSwappedForALinkOutAtAnyCallGetsNoFolderMadeOutside) {
  struct Schedule {
    std::string name;
    std::function<bool(int call)> flip_before;
  };
  std::vector<Schedule> schedules;
  for (int every = 1; every <= 3; ++every) {
    for (int phase = 0; phase < every; ++phase) {
      schedules.push_back(
          {"every " + std::to_string(every) + " calls from " + std::to_string(phase),
           [=](int call) { return call % every == phase; }});
    }
  }
  for (int only = 1; only <= 16; ++only)
    schedules.push_back({"before call " + std::to_string(only), [=](int c) { return c == only; }});

  for (const Schedule& schedule : schedules) {
    SCOPED_TRACE(schedule.name);
    test::TempDir dir;
    const fs::path root = dir.path() / "Downloads";
    const fs::path outside = dir.path() / "outside";
    fs::create_directory(outside);
    fs::create_directories(root / "d0");
    fs::create_directory_symlink(outside, root / "d0.flip");
    DownloadFolder folder(root.string(), started(root));
    FolderFlipper flipper(root, schedule.flip_before);
    for (const char* sub : {"b0", "b1", "b2"}) {
      auto target = folder.open_target({"d0", sub, "f.bin"}, flipper);
      if (!target) continue;  // refused: fine
      // Made in the real folder, under whichever name it has now.
      const fs::path real = fs::is_symlink(root / "d0") ? root / "d0.flip" : root / "d0";
      expect_folder_is(*target, real / sub);
    }
    EXPECT_EQ(tree_of(outside), std::set<std::string>{}) << "a folder was made outside";
  }
}

// What becomes of the download folder (or a folder above it) between a job's first file
// and its next: the next lands in the folder named now when it was left, removed (the
// folder is made anew), moved away or made anew; in the very folder when a new link leads
// back to it; where the client's own link led at the start; and nowhere when the path now
// leads through a link that was not there at the start.
TEST(TargetPaths, TheDownloadFolderNeverLeadsThroughALinkThatCameAfterTheStart) {
  const auto link = [](const fs::path& to, const fs::path& at) {
    fs::create_directory_symlink(to, at);
  };
  const struct {
    const char* name;
    const char* target_dir;  // in the test's folder
    std::function<void(const fs::path& base)> before_start;
    std::function<void(const fs::path& base)> after_first;
    const char* next_lands_in;  // in the test's folder; nullptr: refused
  } cases[] = {
      {"left alone", "T", [](const fs::path&) {}, [](const fs::path&) {}, "T"},
      {"removed", "T", [](const fs::path&) {},
       [](const fs::path& base) { fs::remove_all(base / "T"); }, "T"},
      {"moved away and made anew", "T", [](const fs::path&) {},
       [](const fs::path& base) {
         fs::rename(base / "T", base / "old");
         fs::create_directory(base / "T");
       },
       "T"},
      {"moved away and replaced by a link to itself", "T", [](const fs::path&) {},
       [&](const fs::path& base) {
         fs::rename(base / "T", base / "old");
         link(base / "old", base / "T");
       },
       "old"},
      {"a link from the start", "L",
       [&](const fs::path& base) {
         fs::create_directory(base / "real");
         link(base / "real", base / "L");
       },
       [](const fs::path&) {}, "real"},
      {"a link from the start, pointed elsewhere", "L",
       [&](const fs::path& base) {
         fs::create_directory(base / "real");
         link(base / "real", base / "L");
       },
       [&](const fs::path& base) {
         fs::remove(base / "L");
         link(base / "other", base / "L");
       },
       "real"},
      {"replaced by a link to another folder", "T", [](const fs::path&) {},
       [&](const fs::path& base) {
         fs::rename(base / "T", base / "old");
         link(base / "other", base / "T");
       },
       nullptr},
      {"a folder above replaced by a link to another folder", "P/T", [](const fs::path&) {},
       [&](const fs::path& base) {
         fs::rename(base / "P", base / "P.old");
         fs::create_directory(base / "other" / "T");
         link(base / "other", base / "P");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path base = dir.path();
    fs::create_directory(base / "other");
    c.before_start(base);
    const fs::path root = base / c.target_dir;
    DownloadFolder folder(root.string(), started(root));
    ASSERT_TRUE(folder.open_target({"f.txt"}, real_file_system()).has_value());
    c.after_first(base);
    const std::set<std::string> other_before = tree_of(base / "other");
    for (const std::vector<std::string>& segments :
         {std::vector<std::string>{"g.txt"}, std::vector<std::string>{"sub", "h.txt"}}) {
      SCOPED_TRACE(segments.back());
      auto next = folder.open_target(segments, real_file_system());
      if (c.next_lands_in == nullptr) {
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error().message, DOWNLOAD_FOLDER_LINK);
        continue;
      }
      ASSERT_TRUE(next.has_value()) << next.error().message;
      EXPECT_EQ(next->path.filename(), segments.back());
      fs::path lands = base / c.next_lands_in;
      if (segments.size() > 1) lands /= segments.front();
      expect_folder_is(*next, lands);
    }
    EXPECT_EQ(tree_of(base / "other"), other_before) << "a folder was made through a link";
  }
}

TEST(TargetPaths, ClaimsAreExclusiveUntilReleased) {
  test::TempDir dir;
  TargetRegistry registry;
  {
    auto first = registry.claim(dir.path() / "Report.PDF");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(registry.claim(dir.path() / "report.pdf").has_value());
    EXPECT_FALSE(registry.claim(dir.path() / "." / "REPORT.pdf").has_value());
    EXPECT_TRUE(registry.claim(dir.path() / "other.pdf").has_value());
    // The agent's own files beside a target are the target's, in both directions.
    for (const char* own :
         {"report.pdf.qvpart", "REPORT.pdf.qvpart.json", "report.pdf.qvpart.json.tmp"}) {
      EXPECT_FALSE(registry.claim(dir.path() / own).has_value()) << own;
    }
    auto partial_name = registry.claim(dir.path() / "x.qvpart");
    ASSERT_TRUE(partial_name.has_value());
    EXPECT_FALSE(registry.claim(dir.path() / "x").has_value());
  }
  EXPECT_TRUE(registry.claim(dir.path() / "report.pdf").has_value());
  EXPECT_TRUE(registry.claim(dir.path() / "report.pdf.qvpart").has_value());
  EXPECT_TRUE(registry.claim(dir.path() / "x").has_value());
}

}  // namespace
}  // namespace qvrn

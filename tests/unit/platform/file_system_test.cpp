// The file-system interface: the real one's helpers, and the rules of the crash-simulating
// layer that the power-loss tests of the transfers stand on.
#include "platform/file_system.hpp"

#include <fcntl.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support/crash_file_system.hpp"
#include "support/temp_dir.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using test::CrashFileSystem;
using Cut = CrashFileSystem::Cut;
using Keep = CrashFileSystem::Keep;

// Reads the real disk directly instead of through the layer under test, so it still works after a
// cut, when the crash layer answers EIO. A missing file gives nullopt and an empty one gives "",
// and the tests rely on telling these apart.
std::optional<std::string> content(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flushes at most the file's data, never the folder that holds its name, so a new file put here
// can still vanish in a cut. The assertions return from this helper alone: a failure is recorded,
// but the calling test carries on.
void put(FileSystem& files, const fs::path& path, std::string_view bytes, bool flush) {
  auto fd = files.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(write_all(files, *fd, bytes).has_value());
  if (flush) {
    ASSERT_TRUE(files.sync_barrier(*fd).has_value());
  }
  files.close(*fd);
}

TEST(FileSystem, DurableFoldersAndReplacementOnTheRealDisk) {
  test::TempDir dir;
  FileSystem& files = real_file_system();
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(make_directories_durably(deep, 0777).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(make_directories_durably(deep, 0777).has_value());  // already there
  put(files, dir.path() / "a" / "file", "x", true);
  // A plain file in the middle of the path can't be taken for an existing folder, so the call has
  // to fail instead of stopping early with success.
  EXPECT_EQ(make_directories_durably(dir.path() / "a" / "file" / "d", 0777).error(), ENOTDIR);

  const fs::path target = deep / "t.json";
  ASSERT_TRUE(replace_file_durably(target, deep / "t.json.tmp", "one").has_value());
  // The second call covers replacing a target that already exists, and reuses the same temporary
  // name, which the first call must have freed.
  ASSERT_TRUE(replace_file_durably(target, deep / "t.json.tmp", "two").has_value());
  EXPECT_EQ(content(target), "two");
  EXPECT_FALSE(fs::exists(deep / "t.json.tmp"));
  // Absence is an ordinary result here: the call succeeds and holds nullopt. Listing a missing
  // folder, checked below, is an error instead.
  EXPECT_EQ(read_whole_file(deep / "missing").value(), std::nullopt);
  auto listing = files.list_directory(deep);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->names, std::vector<std::string>{"t.json"});
  EXPECT_EQ(files.list_directory(deep / "missing").error(), ENOENT);
}

// What a cut leaves of a file written through the crash layer, by what was flushed and
// which pending name changes the cut keeps.
TEST(CrashFileSystem, KeepsOnlyWhatWasFlushed) {
  struct Case {
    std::string name;
    bool flush_data;
    bool rename;
    bool flush_folder;
    // Applies to name changes still pending at the cut. A case that flushes the folder uses
    // Nothing, to show that its rename no longer depends on this choice.
    Keep names;
    // For "rename over unflushed data" this is "": the kept rename points "f" at the new file,
    // whose bytes were never flushed, so neither "old" nor "new" remains.
    std::optional<std::string> left;  // what the cut leaves at "f"
  };
  // "f" holds "old" (durable) before each case.
  const std::vector<Case> cases = {
      {"unflushed write in place", false, false, false, Keep::Everything, "old"},
      {"flushed write in place", true, false, false, Keep::Nothing, "new"},
      {"rename without a folder flush, lost", true, true, false, Keep::Nothing, "old"},
      {"rename without a folder flush, kept", true, true, false, Keep::Everything, "new"},
      {"rename over unflushed data", false, true, false, Keep::Everything, ""},
      {"rename and folder flush", true, true, true, Keep::Nothing, "new"},
  };
  // Each case by paths, and by names in an open folder as the downloads write.
  for (const bool by_name : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_name ? ", by name in the folder" : ", by path"));
      test::TempDir dir;
      const fs::path f = dir.path() / "f";
      std::ofstream(f) << "old";
      // "f" is written before the layer exists, which is what makes "old" the durable starting
      // state. With Never no flush triggers the cut, so the test decides the moment itself through
      // cut_power().
      CrashFileSystem crash(dir.path(), Cut{Cut::At::Never, 0, c.names, Keep::Nothing, 0});
      const fs::path written = c.rename ? dir.path() / "f.tmp" : f;
      auto folder = ScopedDescriptor::open_folder(crash, dir.path());
      ASSERT_TRUE(folder.has_value());
      if (by_name) {
        // A rename case creates "f.tmp" in a fresh folder, so O_EXCL must succeed; an in-place
        // case opens the existing "f" and has to empty it with O_TRUNC.
        auto fd = crash.open_at(folder->fd(), written.filename(),
                                O_WRONLY | O_CREAT | (c.rename ? O_EXCL : O_TRUNC), 0666);
        ASSERT_TRUE(fd.has_value());
        ASSERT_TRUE(write_all(crash, *fd, "new").has_value());
        if (c.flush_data) {
          ASSERT_TRUE(crash.sync_barrier(*fd).has_value());
        }
        crash.close(*fd);
      } else {
        put(crash, written, "new", c.flush_data);
      }
      if (c.rename) {
        ASSERT_TRUE(
            (by_name ? crash.rename_at(folder->fd(), "f.tmp", "f") : crash.rename(written, f))
                .has_value());
      }
      if (c.flush_folder) {
        ASSERT_TRUE((by_name ? crash.sync_folder(folder->fd()) : crash.sync_directory(dir.path()))
                        .has_value());
      }
      EXPECT_EQ(content(f), "new");  // the process sees its writes until the cut
      crash.cut_power();
      // The same direct read now gives another answer, because the cut rewrites the real folder to
      // what would have survived.
      EXPECT_EQ(content(f), c.left);
    }
  }
}

// A name removed through the open folder is gone only once the folder is flushed.
TEST(CrashFileSystem, RemovalsByNameNeedTheFolderFlushed) {
  for (const bool flush_folder : {false, true}) {
    test::TempDir dir;
    std::ofstream(dir.path() / "f") << "old";
    CrashFileSystem crash(dir.path());
    auto folder = ScopedDescriptor::open_folder(crash, dir.path());
    ASSERT_TRUE(folder.has_value());
    // The removal shows at once to later calls through the layer, but stays pending on disk:
    // without the folder flush, "old" comes back after the cut.
    ASSERT_TRUE(crash.remove_at(folder->fd(), "f").has_value());
    EXPECT_EQ(crash.stat_at(folder->fd(), "f").error(), ENOENT);
    if (flush_folder) {
      ASSERT_TRUE(crash.sync_folder(folder->fd()).has_value());
    }
    crash.cut_power();
    EXPECT_EQ(content(dir.path() / "f"), flush_folder ? std::nullopt : std::optional("old"));
  }
}

// A file survives only if its data, its name in its folder and each new folder above it were
// flushed. Every entry below leaves out one of these steps or none.
TEST(CrashFileSystem, NewFoldersAndFilesNeedTheirParentsFlushed) {
  test::TempDir dir;
  CrashFileSystem crash(dir.path());
  ASSERT_TRUE(make_directories_durably(dir.path() / "durable" / "inner", 0777, crash));
  // Made after the durable folders, so that no flush of the root done for them can cover this
  // name. The root isn't flushed again, and "plain" is lost along with the flushed "x" inside it.
  ASSERT_TRUE(crash.make_directory(dir.path() / "plain", 0777).has_value());
  put(crash, dir.path() / "plain" / "x", "x", true);
  ASSERT_TRUE(crash.sync_directory(dir.path() / "plain").has_value());  // not its parent
  put(crash, dir.path() / "durable" / "inner" / "y", "y", true);
  ASSERT_TRUE(crash.sync_directory(dir.path() / "durable" / "inner").has_value());
  // Nothing after this may flush "durable" itself, or "z" would survive; the later folder flush is
  // for "inner" only.
  put(crash, dir.path() / "durable" / "z", "z", true);  // its name never flushed
  // The same by name, in folders opened by name from the root down.
  auto top = ScopedDescriptor::open_folder(crash, dir.path());
  ASSERT_TRUE(top.has_value());
  auto durable = crash.open_folder_at(top->fd(), "durable", FolderOpen::Own);
  ASSERT_TRUE(durable.has_value());
  ScopedDescriptor durable_folder(crash, *durable);
  auto inner = crash.open_folder_at(durable_folder.fd(), "inner", FolderOpen::Own);
  ASSERT_TRUE(inner.has_value());
  ScopedDescriptor inner_folder(crash, *inner);
  ASSERT_TRUE(crash.make_directory_at(inner_folder.fd(), "kept", 0777).has_value());
  // Placed between the two creations on purpose: it makes "kept" durable, while "lost" comes too
  // late for it.
  ASSERT_TRUE(crash.sync_folder(inner_folder.fd()).has_value());
  ASSERT_TRUE(crash.make_directory_at(inner_folder.fd(), "lost", 0777).has_value());
  // A pending folder already counts as existing for the running process, even though the cut will
  // drop it.
  EXPECT_EQ(crash.make_directory_at(inner_folder.fd(), "lost", 0777).error(), EEXIST);
  crash.cut_power();
  EXPECT_FALSE(fs::exists(dir.path() / "plain"));
  EXPECT_EQ(content(dir.path() / "durable" / "inner" / "y"), "y");
  EXPECT_FALSE(fs::exists(dir.path() / "durable" / "z"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "durable" / "inner" / "kept"));
  EXPECT_FALSE(fs::exists(dir.path() / "durable" / "inner" / "lost"));
}

TEST(CrashFileSystem, CutsAtThePlannedFlushAndThenRefusesEverything) {
  for (const Cut::At at : {Cut::At::BeforeFlush, Cut::At::AfterFlush}) {
    test::TempDir dir;
    // The 2 picks the flush at which power fails, counting file and folder flushes together.
    // Pending names and data are both dropped, so only completed flushes can explain what is left.
    CrashFileSystem crash(dir.path(), Cut{at, 2, Keep::Nothing, Keep::Nothing, 0});
    put(crash, dir.path() / "a", "1", true);                            // flush 1
    const bool flushed = crash.sync_directory(dir.path()).has_value();  // flush 2
    // Cut before flush 2, the call fails and the name "a" is lost although flush 1 saved its data.
    // Cut after it, the call still reports success and "a" holds "1".
    EXPECT_EQ(flushed, at == Cut::At::AfterFlush);
    EXPECT_TRUE(crash.powered_off());
    EXPECT_EQ(content(dir.path() / "a"),
              at == Cut::At::AfterFlush ? std::optional("1") : std::nullopt);
    EXPECT_EQ(crash.open(dir.path() / "b", O_WRONLY | O_CREAT, 0666).error(), EIO);
    EXPECT_EQ(crash.read_file(dir.path() / "a").error(), EIO);
    // The flush that the cut prevented is counted too, so the total is 2 in both runs.
    EXPECT_EQ(crash.flushes(), 2u);
  }
}

}  // namespace
}  // namespace qvrn

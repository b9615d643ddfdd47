/*
 * Checks the record that lets an interrupted download go on, from its JSON text through files on
 * disk to the decision to resume. A journal made by sample() goes through journal_text and
 * parse_journal as text, and through save_journal and load_journal as a file in a temporary
 * folder. The tests of repeated saves pass one JournalFiles object from call to call, since it
 * carries the identities of the journal and its spare. check_resume comes last and sets a journal
 * against the partial file's size and the expected size, chunk size and version.
 */
#include "download/journal/download_journal.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;

// 20 MiB in chunks of 8 MiB makes three chunks, 0 to 2, the last of 4 MiB. With chunk 1 missing
// there is both something to keep and something to fetch, so the unchanged sample can be resumed.
// The quotes belong to the etag's value.
DownloadJournal sample() {
  DownloadJournal j;
  j.size = 20 << 20;
  j.chunk_size = 8 << 20;
  j.etag = "\"abc\"";
  j.content_version = "7";
  j.done = {0, 2};
  return j;
}

TEST(DownloadJournal, TextRoundTripWithMaximalRanges) {
  DownloadJournal j = sample();
  j.size = 100ULL << 20;
  // Neighbouring indexes merge into ranges with both ends included: 0, 1, 2 become [0,2], while
  // the lone 5 and 7 become [5,5] and [7,7].
  j.done = {0, 1, 2, 5, 7};
  EXPECT_EQ(
      journal_text(j),
      R"({"v":1,"size":104857600,"chunkSize":8388608,"etag":"\"abc\"","contentVersion":"7","done":[[0,2],[5,5],[7,7]]})");
  EXPECT_EQ(parse_journal(journal_text(j)), j);
  j.etag.reset();
  j.content_version.reset();
  j.done.clear();
  EXPECT_EQ(
      journal_text(j),
      R"({"v":1,"size":104857600,"chunkSize":8388608,"etag":null,"contentVersion":null,"done":[]})");
  // Fields may come in another order, an unknown field is passed over, and a text without etag and
  // contentVersion still parses.
  EXPECT_EQ(parse_journal(R"({"done":[[1,1]],"chunkSize":8,"size":9,"v":1,"other":true})")->done,
            std::set<std::uint32_t>{1});
}

TEST(DownloadJournal, CorruptTextsAreRefused) {
  // In turn: a repeated field, no done list, a size given as text, a range that runs backwards, a
  // range ending at the largest 32-bit number, a range with one end, an array instead of an
  // object, and a text cut short.
  for (const char* text :
       {R"({"v":1,"size":9,"size":9,"chunkSize":8,"done":[]})", R"({"v":1,"size":9,"chunkSize":8})",
        R"({"v":1,"size":"9","chunkSize":8,"done":[]})",
        R"({"v":1,"size":9,"chunkSize":8,"done":[[2,1]]})",
        R"({"v":1,"size":9,"chunkSize":8,"done":[[0,4294967295]]})",
        R"({"v":1,"size":9,"chunkSize":8,"done":[[0]]})", "[1]", "{"}) {
    EXPECT_FALSE(parse_journal(text).has_value()) << text;
  }
}

TEST(DownloadJournal, LoadSaveAndTheirLogLines) {
  test::TempDir dir;
  const fs::path target = dir.path() / "report.pdf";
  EXPECT_EQ(partial_path(target), dir.path() / "report.pdf.qvpart");
  EXPECT_EQ(journal_path(target), dir.path() / "report.pdf.qvpart.json");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_journal(journal_path(target)), std::nullopt);  // missing: no line
  ASSERT_TRUE(save_journal(journal_path(target), sample()).has_value());
  EXPECT_EQ(load_journal(journal_path(target)), sample());
  EXPECT_FALSE(fs::exists(dir.path() / "report.pdf.qvpart.json.tmp"));
  std::ofstream(journal_path(target)) << R"({"v":1,"size":9,"size":9,"chunkSize":8,"done":[]})";
  EXPECT_EQ(load_journal(journal_path(target)), std::nullopt);
  fs::remove(journal_path(target));
  fs::create_directory(journal_path(target));
  EXPECT_EQ(load_journal(journal_path(target)), std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Comparing the whole capture also proves that the save and the successful load printed nothing.
  EXPECT_EQ(log,
            "[qvrn-agent] download journal corrupt, starting over: duplicate field `size`\n"
            "[qvrn-agent] download journal unreadable, starting over: not a regular file\n");
}

// The largest journal the agent can write: every field at its longest, every byte of the
// texts escaped, and the most ranges a 4096-chunk plan can have.
DownloadJournal largest_journal() {
  DownloadJournal j;
  j.size = UINT64_MAX;
  j.chunk_size = UINT64_MAX;
  j.etag = std::string(MAX_ETAG_BYTES, '\x01');
  j.content_version = std::string(MAX_CONTENT_VERSION_BYTES, '\x01');
  // Odd indexes never touch, so none merge: 1, 3, up to 4095 gives 2048 separate ranges.
  for (std::uint32_t i = 1; i < MAX_CHUNKS; i += 2) j.done.insert(i);
  return j;
}

// What loading takes from whatever has the journal's name: a regular file no larger than
// the largest journal, and nothing else; anything else is not even read (a FIFO would
// block a read, /dev/zero would never end one).
TEST(DownloadJournal, LoadsOnlyARegularFileNoLargerThanAnyJournal) {
  test::TempDir dir;
  const std::string text = journal_text(sample());
  // The wanted size must not be below the text's own, or the unsigned subtraction wraps round.
  const auto padded = [&](std::size_t bytes) {
    return text + std::string(bytes - text.size(), ' ');  // white space is still JSON
  };
  // The link's target is a valid journal, so a refusal can come only from the link itself.
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  std::ofstream(elsewhere, std::ios::binary) << text;
  const auto write = [](std::string bytes) {
    // The bytes are captured by value because the returned function outlives the parameter.
    return [bytes](const fs::path& at) { std::ofstream(at, std::ios::binary) << bytes; };
  };
  const auto link_to = [](fs::path to) {
    return [to](const fs::path& at) { fs::create_symlink(to, at); };
  };
  const std::string unreadable =
      "[qvrn-agent] download journal unreadable, starting over: not a regular file\n";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::optional<DownloadJournal> loaded;
    std::string log;
  } cases[] = {
      {"a journal padded to the largest size", write(padded(MAX_JOURNAL_BYTES)), sample(), ""},
      {"the largest journal", write(journal_text(largest_journal())), largest_journal(), ""},
      {"a journal one byte too large", write(padded(MAX_JOURNAL_BYTES + 1)), std::nullopt,
       "[qvrn-agent] download journal corrupt, starting over: " +
           std::to_string(MAX_JOURNAL_BYTES + 1) + " bytes, more than any journal holds\n"},
      {"a symbolic link to a journal", link_to(elsewhere), std::nullopt, unreadable},
      {"a symbolic link to /dev/zero", link_to("/dev/zero"), std::nullopt, unreadable},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, std::nullopt,
       unreadable},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, std::nullopt, unreadable},
  };
  // Were the limit lower than this, the agent would refuse a journal it had written itself.
  EXPECT_LE(journal_text(largest_journal()).size(), MAX_JOURNAL_BYTES);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / ("case-" + std::to_string(i++));
    fs::create_directory(folder);
    const fs::path journal = journal_path(folder / "file.bin");
    // Planted before the capture starts, so the captured text belongs to the load alone.
    c.plant(journal);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_journal(journal), c.loaded);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
  }
}

// Device and inode stay with a file when it is renamed, which shows which file a name now holds.
// lstat does not follow a symbolic link, so a link is identified as itself.
std::optional<FileIdentity> identity(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fetch's saves take turns with two files: from the third save on, none creates one.
TEST(DownloadJournal, SavesOfOneFetchTakeTurnsWithTwoFiles) {
  test::TempDir dir;
  const fs::path target = dir.path() / "big.bin";
  const fs::path journal = journal_path(target);
  const fs::path temporary = dir.path() / "big.bin.qvpart.json.tmp";
  auto folder = ScopedDescriptor::open_folder(real_file_system(), dir.path());
  ASSERT_TRUE(folder.has_value());

  JournalFiles known;
  DownloadJournal j = sample();
  std::set<std::pair<dev_t, ino_t>> files_used;
  // Chunks 3 to 5 lie past the sample's three chunks, yet they load back: load_journal does not
  // hold the indexes against the size.
  for (std::uint32_t chunk = 0; chunk < 6; ++chunk) {
    j.done.insert(chunk);
    ASSERT_TRUE(save_journal(folder->fd(), journal, j, known).has_value());
    EXPECT_EQ(load_journal(journal), j) << "save " << chunk;
    ASSERT_TRUE(identity(journal).has_value());
    EXPECT_EQ(known.journal, identity(journal));
    files_used.emplace(identity(journal)->device, identity(journal)->inode);
    if (chunk == 0) {
      EXPECT_FALSE(fs::exists(temporary));  // no journal yet to swap with
    } else {
      // After a swap the previous journal sits under the temporary name, and that file is the
      // spare for the next save.
      EXPECT_EQ(known.spare, identity(temporary)) << "save " << chunk;
    }
  }
  // Six saves, two inodes: the first two saves bring in one file each, and the later ones reuse
  // them.
  EXPECT_EQ(files_used.size(), 2u);

  // The journal's removal takes the spare with it.
  remove_journal(folder->fd(), target, "big", real_file_system());
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(temporary));
}

// The temporary name is in a folder anyone may write to: what was put there in place of the
// spare is never written into, and the journal is saved all the same.
TEST(DownloadJournal, ASpareReplacedInTheFolderIsNeverWrittenInto) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& temporary, const fs::path& victim)> plant;
  };
  // The moved file has a single link, just as a real spare has, so a link count cannot tell them
  // apart; the remembered identity can.
  const std::vector<Case> cases = {
      {"a second link to another file",
       [](const fs::path& t, const fs::path& v) {
         fs::remove(t);
         fs::create_hard_link(v, t);
       }},
      {"a symbolic link",
       [](const fs::path& t, const fs::path& v) {
         fs::remove(t);
         fs::create_symlink(v, t);
       }},
      {"another file of one link, moved there",
       [](const fs::path& t, const fs::path& v) { fs::rename(v, t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path target = dir.path() / "big.bin";
    const fs::path journal = journal_path(target);
    const fs::path temporary = dir.path() / "big.bin.qvpart.json.tmp";
    const fs::path victim = dir.path() / "victim.txt";
    std::ofstream(victim) << "the user's words";
    auto folder = ScopedDescriptor::open_folder(real_file_system(), dir.path());
    ASSERT_TRUE(folder.has_value());

    JournalFiles known;
    DownloadJournal j = sample();
    ASSERT_TRUE(save_journal(folder->fd(), journal, j, known).has_value());
    // The second save is what leaves a spare behind; after one save there is nothing to replace.
    ASSERT_TRUE(save_journal(folder->fd(), journal, j, known).has_value());
    ASSERT_TRUE(known.spare.has_value());
    // Kept open, the planted file can be read whatever its names become.
    std::ifstream kept(victim, std::ios::binary);
    c.plant(temporary, victim);

    j.done.insert(1);
    ASSERT_TRUE(save_journal(folder->fd(), journal, j, known).has_value());
    EXPECT_EQ(load_journal(journal), j);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's words");
    // The case that moves the file takes this name away, so there the stream opened earlier is the
    // witness.
    if (fs::exists(victim)) {
      EXPECT_EQ(read_text(victim), "the user's words");
    }
  }
}

TEST(DownloadJournal, ResumeChecksInOrder) {
  const std::uint64_t size = 20 << 20;
  const std::uint64_t chunk = 8 << 20;
  // Each changed row differs from a resumable journal in one field, so a refusal points at that
  // field.
  const auto with = [](auto change) {
    DownloadJournal j = sample();
    change(j);
    return std::optional<DownloadJournal>(j);
  };
  const struct {
    std::optional<DownloadJournal> journal;
    // Size of the partial file, or nothing when there is none. It must equal the full size: one
    // byte less is refused.
    std::optional<std::uint64_t> partial;
    // Versions count only when both sides have one: a missing version on either side still
    // resumes, but "7" against "8" does not.
    std::optional<std::string> version;
    // A journal with no finished chunks is refused too, as is one naming chunk 3 of a three-chunk
    // file. A chunk size of 9 MiB would also give three chunks, but chunk 1 would then start at 9
    // MiB instead of 8.
    bool resumes;
  } cases[] = {
      {sample(), size, "7", true},
      {sample(), size, std::nullopt, true},
      {with([](auto& j) { j.content_version.reset(); }), size, "8", true},
      {sample(), size, "8", false},
      {std::nullopt, size, "7", false},
      {with([](auto& j) { j.v = 2; }), size, "7", false},
      {with([](auto& j) { j.size = size + 1; }), size, "7", false},
      {with([](auto& j) { j.chunk_size = 9 << 20; }), size, "7", false},
      {sample(), std::nullopt, "7", false},
      {sample(), size - 1, "7", false},
      {with([](auto& j) { j.etag.reset(); }), size, "7", false},
      {with([](auto& j) {
         j.done = {0, 1, 2, 3};
       }),
       size, "7", false},
      {with([](auto& j) { j.done.clear(); }), size, "7", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto plan = check_resume(c.journal, c.partial, size, chunk, c.version);
    EXPECT_EQ(plan.has_value(), c.resumes) << "case " << i++;
    if (plan) {
      // The plan hands on the journal's etag, quotes included, and its finished chunks unchanged.
      EXPECT_EQ(plan->etag, "\"abc\"");
      EXPECT_EQ(plan->done, (std::set<std::uint32_t>{0, 2}));
    }
  }
}

}  // namespace
}  // namespace qvrn

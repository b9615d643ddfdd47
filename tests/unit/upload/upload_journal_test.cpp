/*
 * Checks the record an upload keeps on disk so that a later run can resume it: a header in
 * <id>.json and, beside it, <id>.parts with one appended line for each finished part. Most tests
 * write through the journal's functions or plant raw files, then load the pair and compare. The
 * order of steps matters throughout: a header write makes the part file before lines are appended,
 * and a removal takes the header first. Where durability counts, a CrashFileSystem stands between
 * journal and disk, and cut_power drops what was not yet synced.
 */
#include "upload/wire/upload_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/crash_file_system.hpp"
#include "support/temp_dir.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Three parts in total makes 1 to 3 the valid part numbers in the tests below. The path holds
// accented letters and quotes so that each round trip also covers UTF-8 and JSON escaping.
// Optional members stay unset.
UploadHeader sample_header(const std::string& id = "up-1") {
  UploadHeader h;
  h.upload_id = id;
  h.path = "/Users/ann/R\u00e9sum\u00e9 \"final\".pdf";
  h.file_name = "R\u00e9sum\u00e9.pdf";
  h.size = 12345;
  h.modified_ms = 1700000000123;
  h.part_bytes = 5242880;
  h.parts_total = 3;
  h.concurrency = 4;
  h.project_id = "123e4567-e89b-12d3-a456-426614174000";
  h.api_origin = "https://api.example.com";
  h.created_at_ms = 1700000000999;
  return h;
}

// Replaces the whole file without going through the journal, so a test can plant stale, torn or
// invalid content.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The text is compared byte for byte: unset options are written as null and not left out, accented
// letters stay as UTF-8, and quotes inside the path are escaped.
TEST(UploadJournal, HeaderIsWrittenInItsFixedOrder) {
  UploadHeader h = sample_header();
  h.mime_type = "application/pdf";
  h.server_file_id = "srv-9";
  h.paused = true;
  h.user_id = "u-1";
  EXPECT_EQ(
      header_text(h),
      "{\"journalVersion\":1,\"uploadId\":\"up-1\",\"path\":\"/Users/ann/R\u00e9sum\u00e9 "
      "\\\"final\\\".pdf\","
      "\"fileName\":\"R\u00e9sum\u00e9.pdf\",\"mimeType\":\"application/pdf\",\"size\":12345,"
      "\"modifiedMs\":1700000000123,\"partBytes\":5242880,\"partsTotal\":3,\"concurrency\":4,"
      "\"projectId\":\"123e4567-e89b-12d3-a456-426614174000\",\"taskId\":null,\"folderId\":null,"
      "\"apiOrigin\":\"https://"
      "api.example.com\",\"serverFileId\":\"srv-9\",\"createdAtMs\":1700000000999,"
      "\"paused\":true,\"uploadSessionId\":null,\"keepName\":false,\"userId\":\"u-1\"}");
  // The ETag's own quotes are part of its value and get escaped. The line feed belongs to the
  // line, so appended lines need no separator.
  EXPECT_EQ(part_line_text(3, "\"abc\""), "{\"n\":3,\"etag\":\"\\\"abc\\\"\"}\n");
  EXPECT_EQ(parse_header(header_text(h)), h);
}

TEST(UploadJournal, RoundTripOnDisk) {
  TempDir dir;
  const fs::path folder = dir.path() / "data" / "uploads";
  // Neither folder nor file exists yet. That is an empty result and not an error; an error is kept
  // for a header that is there but cannot be used.
  EXPECT_EQ(load_upload_journal(folder, "up-1").value(), std::nullopt);
  // The write has to make both missing folders itself.
  ASSERT_TRUE(write_header(folder, sample_header()).has_value());
  UploadHeader changed = sample_header();
  changed.server_file_id = "srv-1";
  ASSERT_TRUE(write_header(folder, changed).has_value());
  EXPECT_TRUE(fs::exists(folder / "up-1.json"));
  // The header goes to a temporary file first and takes its final name by a rename, so the
  // temporary name must be gone after a successful write.
  EXPECT_FALSE(fs::exists(folder / "up-1.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The header names local paths and the user, so the folder is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A mode widened behind the agent's back is narrowed again by the next write.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(write_header(folder, changed).has_value());
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(append_part_line(folder, "up-1", 2, "\"e2\"").has_value());
  ASSERT_TRUE(append_part_line(folder, "up-1", 1, "\"e1\"").has_value());
  // Part 2 is recorded twice, as after a part was sent again. The later line wins, and the order
  // of the lines does not matter.
  ASSERT_TRUE(append_part_line(folder, "up-1", 2, "\"e2-again\"").has_value());
  auto loaded = load_upload_journal(folder, "up-1");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->header, changed);
  EXPECT_EQ((*loaded)->parts,
            (std::map<std::uint32_t, std::string>{{1, "\"e1\""}, {2, "\"e2-again\""}}));

  ASSERT_TRUE(remove_upload_journal(folder, "up-1").has_value());
  EXPECT_FALSE(fs::exists(folder / "up-1.json"));
  EXPECT_FALSE(fs::exists(folder / "up-1.parts"));
  ASSERT_TRUE(write_header(folder, sample_header("up-2")).has_value());
  fs::remove(folder / "up-2.parts");
  EXPECT_TRUE(remove_upload_journal(folder, "up-2").has_value());  // lost its part file
}

// Parts sent side by side append at once; only the first to open the part file would have
// made it, so its name must already be durable when the header is: a part whose line went
// into a file a power cut could still take would count, and then be gone.
TEST(UploadJournal, AWrittenHeaderHasADurablePartFileBesideIt) {
  TempDir dir;
  const fs::path folder = dir.path() / "uploads";
  test::CrashFileSystem disk(dir.path());
  ASSERT_TRUE(write_header(folder, sample_header(), disk).has_value());
  // Opened without O_CREAT, so this fails unless the header write has already made the part file.
  const auto opened = disk.open(folder / "up-1.parts", O_WRONLY | O_APPEND, 0);
  ASSERT_TRUE(opened.has_value());  // what a second part's append opens
  ASSERT_TRUE(disk.write(*opened, part_line_text(2, "\"e2\"")).has_value());
  // This syncs the line's bytes but not the file's name in its folder. The line survives the power
  // cut only if write_header had made that name durable.
  ASSERT_TRUE(disk.sync_barrier(*opened).has_value());
  disk.close(*opened);
  disk.cut_power();
  auto loaded = load_upload_journal(folder, "up-1");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->parts, (std::map<std::uint32_t, std::string>{{2, "\"e2\""}}));
}

// A removal cut short (a crash, or here a part file that cannot be unlinked) must not leave
// a header without its part lines: the next run would send every part again.
TEST(UploadJournal, ARemovalCutShortNeverLeavesAHeaderWithoutItsParts) {
  TempDir dir;
  ASSERT_TRUE(write_header(dir.path(), sample_header()).has_value());
  fs::remove(dir.path() / "up-1.parts");
  // A folder that is not empty takes the part file's place, so unlinking it fails even for root.
  fs::create_directories(dir.path() / "up-1.parts" / "in-the-way");
  EXPECT_FALSE(remove_upload_journal(dir.path(), "up-1").has_value());
  // The header has to be gone although the removal failed, which shows that it is deleted first.
  // Whatever remains no longer counts as a journal.
  EXPECT_EQ(load_upload_journal(dir.path(), "up-1").value(), std::nullopt);
  EXPECT_TRUE(list_upload_journals(dir.path()).empty());
}

// The same cut short between its two deletions leaves a part file without its header. It
// keeps its id taken, and a new upload that gets that id all the same starts with no parts,
// also after a power cut; later header writes keep the parts the upload recorded.
TEST(UploadJournal, APartFileLeftAloneTakesItsIdAndANewHeaderEmptiesIt) {
  // Either file alone takes the id. A leftover temporary file does not, nor do names that merely
  // share a beginning with it, such as up-10 and up.
  const struct {
    std::vector<std::string> files;
    bool taken;
  } cases[] = {
      {{}, false},
      {{"up-1.json"}, true},
      {{"up-1.parts"}, true},
      {{"up-1.json", "up-1.parts"}, true},
      {{"up-1.json.tmp", "up-10.parts", "up.json"}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const std::string& name : c.files) write_file(dir.path() / name, "x");
    EXPECT_EQ(upload_id_in_use(dir.path(), "up-1"), c.taken) << ::testing::PrintToString(c.files);
  }
  TempDir dir;
  write_file(dir.path() / "not-a-folder", "x");
  // The lookup fails for another reason than a missing file, and in that doubt the id counts as
  // taken.
  EXPECT_TRUE(upload_id_in_use(dir.path() / "not-a-folder", "up-1"));  // cannot be examined

  write_file(dir.path() / "up-1.parts",
             part_line_text(1, "\"old-1\"") + part_line_text(2, "\"old-2\""));
  test::CrashFileSystem disk(dir.path());
  // write_new_header drops the two old lines, while the later write_header must keep the new one.
  // Swapping the two functions would either bring back parts of an earlier upload or lose finished
  // ones.
  ASSERT_TRUE(write_new_header(dir.path(), sample_header(), disk).has_value());
  ASSERT_TRUE(append_part_line(dir.path(), "up-1", 3, "\"new-3\"", disk).has_value());
  UploadHeader changed = sample_header();
  changed.server_file_id = "srv-1";
  ASSERT_TRUE(write_header(dir.path(), changed, disk).has_value());
  // The emptying must be durable as well, or the old lines for parts 1 and 2 could come back here
  // and pass for finished parts.
  disk.cut_power();
  auto loaded = load_upload_journal(dir.path(), "up-1");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->header, changed);
  EXPECT_EQ((*loaded)->parts, (std::map<std::uint32_t, std::string>{{3, "\"new-3\""}}));
}

TEST(UploadJournal, PartLinesTornOrOutOfRangeAreSkipped) {
  TempDir dir;
  ASSERT_TRUE(write_header(dir.path(), sample_header()).has_value());
  // With three parts in total, just the first and the last line count. A bad line is skipped by
  // itself and the lines after it are still read. The text "3" is not taken for a number, and
  // 99999999999 does not fit the 32-bit part number.
  write_file(dir.path() / "up-1.parts",
             "{\"n\":1,\"etag\":\"a\"}\n"
             "{\"n\":2,\"et\n"  // torn by a crash
             "\n"
             "{\"n\":0,\"etag\":\"z\"}\n"  // out of range
             "{\"n\":4,\"etag\":\"z\"}\n"
             "{\"n\":2,\"etag\":\"\"}\n"  // empty ETag
             "{\"n\":\"3\",\"etag\":\"x\"}\n"
             "{\"n\":99999999999,\"etag\":\"x\"}\n"
             "[1,2]\n"
             "{\"n\":3,\"etag\":\"c\"}");  // no final line feed, still counted
  ::testing::internal::CaptureStderr();
  auto loaded = load_upload_journal(dir.path(), "up-1");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->parts, (std::map<std::uint32_t, std::string>{{1, "a"}, {3, "c"}}));
  EXPECT_NE(log.find("[qvrn-agent] journal up-1: skipping a torn part line: "), std::string::npos);
  EXPECT_NE(log.find("[qvrn-agent] journal up-1: ignoring out-of-range part 0\n"),
            std::string::npos);
  EXPECT_NE(log.find("[qvrn-agent] journal up-1: ignoring out-of-range part 4\n"),
            std::string::npos);
  // This is the line with the empty ETag: its number is in range, but it is refused with the same
  // message.
  EXPECT_NE(log.find("[qvrn-agent] journal up-1: ignoring out-of-range part 2\n"),
            std::string::npos);
}

TEST(UploadJournal, BadHeadersAreUnreadableWithTheirReason) {
  TempDir dir;
  // If `from` is not in the text, find gives npos and replace throws, so a case whose pattern no
  // longer matches cannot pass unnoticed.
  const auto header_with = [](const std::string& from, const std::string& to) {
    std::string text = header_text(sample_header());
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each of these is an error with a reason, unlike a missing header, which loads as empty. An
  // empty file is invalid JSON and not an absent journal. In the "other" case the content is
  // valid, but its uploadId is up-1 and must match the file name.
  const struct {
    std::string stem;
    std::string text;
    std::string message;
  } cases[] = {
      {"up-1", header_with("\"journalVersion\":1", "\"journalVersion\":2"),
       "header up-1: unsupported or mismatched"},
      {"other", header_text(sample_header()), "header other: unsupported or mismatched"},
      {"up-1", header_with(",\"concurrency\":4", ""), "header up-1: missing field `concurrency`"},
      {"up-1", header_with("\"size\":12345", "\"size\":\"12345\""),
       "header up-1: invalid type for `size`: expected an unsigned integer"},
      {"up-1", header_with("\"paused\":false", "\"paused\":0"),
       "header up-1: invalid type for `paused`: expected a boolean"},
      {"up-1", "{\"journalVersion\":1", "header up-1: not valid JSON"},
      {"up-1", "", "header up-1: not valid JSON"},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / (c.stem + ".json"), c.text);
    auto loaded = load_upload_journal(dir.path(), c.stem);
    ASSERT_FALSE(loaded.has_value()) << c.message;
    EXPECT_EQ(loaded.error().message, c.message);
  }
  // Optional members may be missing altogether.
  write_file(
      dir.path() / "min.json",
      R"({"journalVersion":1,"uploadId":"min","path":"/a","fileName":"a","size":1,"modifiedMs":2,)"
      R"("partBytes":5242880,"partsTotal":1,"concurrency":4,"projectId":"p","apiOrigin":"https://x","createdAtMs":3})");
  auto minimal = load_upload_journal(dir.path(), "min");
  ASSERT_TRUE(minimal.has_value() && minimal->has_value());
  // A missing member reads the same as one written as null, or as false for the two flags.
  const UploadHeader& h = (*minimal)->header;
  EXPECT_FALSE(h.paused || h.keep_name || h.mime_type || h.task_id || h.folder_id ||
               h.server_file_id || h.upload_session_id || h.user_id);
  // A part file without a header is not a journal.
  write_file(dir.path() / "lonely.parts", "{\"n\":1,\"etag\":\"a\"}\n");
  EXPECT_EQ(load_upload_journal(dir.path(), "lonely").value(), std::nullopt);
}

// The listing goes by names alone: the content "{}" would not load as a header. An id may not be
// empty, hold a capital letter or an underscore, or be longer than 40 characters.
TEST(UploadJournal, ListingTakesOnlyHeadersWithValidIds) {
  TempDir dir;
  // A folder that does not exist yet gives an empty list, as on a first run.
  EXPECT_TRUE(list_upload_journals(dir.path() / "missing").empty());
  for (const std::string& name : std::vector<std::string>{
           "b.json", "a.json", "b.json.tmp", "c.parts", "Up.json", "u_p.json",
           std::string(41, 'x') + ".json", std::string(40, 'y') + ".json", ".json"}) {
    write_file(dir.path() / name, "{}");
  }
  fs::create_directory(dir.path() / "d.json.folder");
  // The ids come back sorted, although b was written before a; the 41-character name is left out
  // while the one with 40 stays.
  EXPECT_EQ(list_upload_journals(dir.path()),
            (std::vector<std::string>{"a", "b", std::string(40, 'y')}));
}

}  // namespace
}  // namespace qvrn

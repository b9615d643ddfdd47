#include "upload/journal/upload_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/crash_file_system.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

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
  h.project_id = test::PROJECT;
  h.api_origin = "https://api.example.com";
  h.created_at_ms = 1700000000999;
  return h;
}

// Replaces the whole file without going through the journal, so a test can plant stale, torn or
// invalid content.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string journal_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What another process may put under a journal name, given the name's path and a file of
// the user's outside the folder.
struct PlantedJournalThing {
  const char* what;
  std::function<void(const fs::path& at, const fs::path& outside)> plant;
};
const PlantedJournalThing PLANTED_JOURNAL_THINGS[] = {
    {"a symbolic link to a file outside",
     [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); }},
    {"a hard link to a file outside",
     [](const fs::path& at, const fs::path& out) { fs::create_hard_link(out, at); }},
    {"a FIFO",
     [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"a symbolic link to /dev/zero",
     [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }},
    {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
};

TEST(UploadJournal, HeaderIsWrittenInItsFixedOrder) {
  UploadHeader h = sample_header();
  h.mime_type = "application/pdf";
  h.server_file_id = "srv-9";
  h.paused = true;
  h.user_id = "u-1";
  EXPECT_EQ(header_text(h),
            "{\"journalVersion\":1,\"uploadId\":\"up-1\",\"path\":\"/Users/ann/R\u00e9sum\u00e9 "
            "\\\"final\\\".pdf\","
            "\"fileName\":\"R\u00e9sum\u00e9.pdf\",\"mimeType\":\"application/pdf\",\"size\":12345,"
            "\"modifiedMs\":1700000000123,\"partBytes\":5242880,\"partsTotal\":3,\"concurrency\":4,"
            "\"projectId\":\"" +
                test::PROJECT +
                "\",\"taskId\":null,\"folderId\":null,"
                "\"apiOrigin\":\"https://"
                "api.example.com\",\"serverFileId\":\"srv-9\",\"createdAtMs\":1700000000999,"
                "\"paused\":true,\"uploadSessionId\":null,\"keepName\":false,\"userId\":\"u-1\"}");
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

// Loading takes a journal file only when it is a regular file with one link no larger than
// the agent writes it: anything else is not read (a FIFO would block the open, /dev/zero
// would never end the read), even when what it leads to is a valid journal.
TEST(UploadJournal, LoadsOnlyRegularFilesWithOneLinkWithinTheirBounds) {
  const std::string header = header_text(sample_header());
  const std::string lines = part_line_text(1, "\"a\"") + part_line_text(3, "\"c\"");
  const auto padded = [](std::string text, std::uint64_t bytes, char pad) {
    return [text, bytes, pad](const fs::path& at, const fs::path&) {
      write_file(at, text + std::string(bytes - text.size(), pad));
    };
  };
  const auto sparse = [](std::uint64_t bytes) {
    return [bytes](const fs::path& at, const fs::path&) {
      write_file(at, "");
      fs::resize_file(at, bytes);
    };
  };
  const std::uint64_t parts_bound = max_part_file_bytes(sample_header().parts_total);
  struct Case {
    std::string what;
    std::string name;
    std::function<void(const fs::path&, const fs::path&)> plant;
    std::string error;  // empty: loads
  };
  std::vector<Case> cases = {
      {"a header padded to the bound", ".json", padded(header, MAX_HEADER_BYTES, ' '), ""},
      {"a part file padded to the bound", ".parts", padded(lines, parts_bound, '\n'), ""},
      {"a sparse header over the bound", ".json", sparse(MAX_HEADER_BYTES + 1),
       "up-1.json: " + std::to_string(MAX_HEADER_BYTES + 1) +
           " bytes, more than any journal holds"},
      {"a sparse part file over the bound", ".parts", sparse(parts_bound + 1),
       "up-1.parts: " + std::to_string(parts_bound + 1) + " bytes, more than any journal holds"},
  };
  for (const char* name : {".json", ".parts"}) {
    for (const PlantedJournalThing& p : PLANTED_JOURNAL_THINGS) {
      cases.push_back({std::string(p.what) + " at up-1" + name, name, p.plant,
                       std::string("up-1") + name + ": not a regular file with one link"});
    }
  }
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir.path() / ("case-" + std::to_string(++n));
    fs::create_directory(folder);
    // What a link leads to is a valid journal file of its own.
    const fs::path outside = dir.path() / ("outside-" + std::to_string(n));
    const std::string outside_text = c.name == ".json" ? header : lines;
    write_file(outside, outside_text);
    if (c.name == ".parts") write_file(folder / "up-1.json", header);
    c.plant(folder / ("up-1" + c.name), outside);
    ::testing::internal::CaptureStderr();
    auto loaded = load_upload_journal(folder, "up-1");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded ? "" : loaded.error().message, c.error);
    if (loaded && *loaded) {
      EXPECT_EQ((*loaded)->header, sample_header());
      if (c.name == ".parts") {
        EXPECT_EQ((*loaded)->parts,
                  (std::map<std::uint32_t, std::string>{{1, "\"a\""}, {3, "\"c\""}}));
      }
    } else if (!loaded) {
      EXPECT_EQ(loaded.error().os_error, 0);
    }
    EXPECT_EQ(list_upload_journals(folder), std::vector<std::string>{"up-1"});  // listed as it is
    EXPECT_EQ(journal_file_text(outside), outside_text);
  }
}

// A header rewrite and a part append never write through what was planted under a journal
// name, never truncate it and never wait on it. The temporary header's name is taken back
// (whatever had it removed, a link itself and never what it names) unless a folder holds
// it; the part file's is left as it is and fails the write.
TEST(UploadJournal, WritesNeverFollowTruncateOrWaitOnWhatIsPlanted) {
  TempDir dir;
  int n = 0;
  for (const char* name : {".json.tmp", ".parts"}) {
    for (const PlantedJournalThing& p : PLANTED_JOURNAL_THINGS) {
      SCOPED_TRACE(std::string(p.what) + " at up-1" + name);
      const fs::path folder = dir.path() / ("case-" + std::to_string(++n));
      const fs::path outside = dir.path() / ("outside-" + std::to_string(n));
      write_file(outside, "the user's own file");
      ASSERT_TRUE(write_header(folder, sample_header()).has_value());
      const fs::path at = folder / (std::string("up-1") + name);
      fs::remove(at);
      p.plant(at, outside);
      const fs::file_type planted_type = fs::symlink_status(at).type();
      UploadHeader paused = sample_header();
      paused.paused = true;
      const auto written = write_header(folder, paused);
      const auto appended = append_part_line(folder, "up-1", 1, "\"e1\"");
      const bool at_parts = std::string(name) == ".parts";
      const bool taken_back = !at_parts && planted_type != fs::file_type::directory;
      const std::string refused = std::string("up-1") + name + ": not a regular file with one link";
      EXPECT_EQ(written ? "" : written.error().message, taken_back ? "" : refused);
      EXPECT_EQ(appended ? "" : appended.error().message, at_parts ? refused : "");
      if (taken_back) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
      } else {
        EXPECT_EQ(fs::symlink_status(at).type(), planted_type);
      }
      EXPECT_EQ(journal_file_text(outside), "the user's own file");
      // The one planted regular file is the hard link: it keeps its second name unless taken.
      const bool linked = planted_type == fs::file_type::regular && !taken_back;
      EXPECT_EQ(fs::hard_link_count(outside), linked ? 2u : 1u);
      // The header is always the agent's own file, holding what the last successful write put
      // there.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "up-1.json")));
      EXPECT_EQ(fs::hard_link_count(folder / "up-1.json"), 1u);
      EXPECT_EQ(journal_file_text(folder / "up-1.json"),
                header_text(taken_back ? paused : sample_header()));
    }
  }
}

// The journal folder is the one its path names: reached through a link at its own name,
// it is refused for reading and writing alike, and the folder the link leads to is left as
// it is.
TEST(UploadJournal, AJournalFolderReachedThroughALinkIsRefused) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  ASSERT_TRUE(write_header(elsewhere, sample_header()).has_value());
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  const fs::path folder = dir.path() / "uploads";
  fs::create_directory_symlink(elsewhere, folder);
  const std::string looped = "Too many levels of symbolic links (os error 40)";

  auto loaded = load_upload_journal(folder, "up-1");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, looped);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(list_upload_journals(folder).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[qvrn-agent] cannot list upload journal: " + looped + "\n");
  EXPECT_TRUE(upload_id_in_use(folder, "up-2"));
  UploadHeader other = sample_header("up-2");
  auto written = write_header(folder, other);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, looped);
  EXPECT_FALSE(append_part_line(folder, "up-1", 1, "\"e1\"").has_value());
  EXPECT_FALSE(remove_upload_journal(folder, "up-1").has_value());

  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(journal_file_text(elsewhere / "up-1.json"), header_text(sample_header()));
  EXPECT_EQ(fs::file_size(elsewhere / "up-1.parts"), 0u);
  EXPECT_FALSE(fs::exists(elsewhere / "up-2.json"));
}

// The bounds hold what the agent writes at its longest, and the writer keeps to them.
TEST(UploadJournal, TheLongestHeaderAndPartLinesFitTheirBounds) {
  const std::string escaped(1, '\x01');  // written as \u0001, six bytes
  const auto longest = [&](std::size_t chars) {
    std::string text;
    for (std::size_t i = 0; i < chars; ++i) text += escaped;
    return text;
  };
  UploadHeader h = sample_header(std::string(MAX_UPLOAD_ID_CHARS, 'u'));
  h.journal_version = JOURNAL_VERSION;
  h.path = longest(MAX_UPLOAD_PATH_CHARS);
  h.file_name = longest(MAX_GIVEN_MEMBER_BYTES);
  h.mime_type = longest(MAX_MIME_TYPE_CHARS);
  h.size = h.modified_ms = h.part_bytes = h.concurrency = h.created_at_ms = UINT64_MAX;
  h.parts_total = MAX_PARTS;
  h.task_id = h.folder_id = h.project_id;
  h.api_origin = longest(MAX_GIVEN_MEMBER_BYTES);
  h.server_file_id = longest(MAX_GIVEN_MEMBER_BYTES);
  h.upload_session_id = std::string(MAX_UPLOAD_SESSION_ID_CHARS, 's');
  h.user_id = longest(MAX_GIVEN_MEMBER_BYTES);
  EXPECT_LE(header_text(h).size(), MAX_HEADER_BYTES);
  const std::string etag = longest(MAX_PART_ETAG_BYTES);
  EXPECT_LE(part_line_text(UINT32_MAX, etag).size(), MAX_PART_LINE_BYTES);

  TempDir dir;
  ASSERT_TRUE(write_header(dir.path(), h).has_value());
  for (const auto n : {std::uint32_t{1}, static_cast<std::uint32_t>(MAX_PARTS)}) {
    ASSERT_TRUE(append_part_line(dir.path(), h.upload_id, n, etag).has_value());
  }
  auto loaded = load_upload_journal(dir.path(), h.upload_id);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error().message;
  EXPECT_EQ((*loaded)->header, h);
  EXPECT_EQ((*loaded)->parts.size(), 2u);

  UploadHeader longer = h;
  longer.user_id = *h.user_id + std::string(MAX_HEADER_BYTES - header_text(h).size() + 1, 'x');
  auto refused = write_header(dir.path(), longer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "header " + h.upload_id + ": " +
                                         std::to_string(MAX_HEADER_BYTES + 1) +
                                         " bytes, more than any journal holds");
  auto too_long = append_part_line(dir.path(), h.upload_id, 2, etag + "x");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "part 2: an ETag of " +
                                          std::to_string(MAX_PART_ETAG_BYTES + 1) +
                                          " bytes, longer than any journal records");
  loaded = load_upload_journal(dir.path(), h.upload_id);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->header, h);
}

}  // namespace
}  // namespace qvrn

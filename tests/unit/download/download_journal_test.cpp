#include "download/journal/download_journal.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "download/paths/target_paths.hpp"
#include "support/temp_dir.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(parse_journal(R"({"done":[[1,1]],"chunkSize":8,"size":9,"v":1,"other":true})")->done,
            std::set<std::uint32_t>{1});
}

TEST(DownloadJournal, CorruptTextsAreRefused) {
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
  EXPECT_EQ(
      log,
      "[qvrn-agent] download journal corrupt, starting over: duplicate field `size`\n"
      "[qvrn-agent] download journal unreadable, starting over: Is a directory (os error 21)\n");
}

TEST(DownloadJournal, ResumeChecksInOrder) {
  const std::uint64_t size = 20 << 20;
  const std::uint64_t chunk = 8 << 20;
  const auto with = [](auto change) {
    DownloadJournal j = sample();
    change(j);
    return std::optional<DownloadJournal>(j);
  };
  const struct {
    std::optional<DownloadJournal> journal;
    std::optional<std::uint64_t> partial;
    std::optional<std::string> version;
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
      EXPECT_EQ(plan->etag, "\"abc\"");
      EXPECT_EQ(plan->done, (std::set<std::uint32_t>{0, 2}));
    }
  }
}

TEST(TargetPaths, ResolvesInsideAndRefusesEscapes) {
  test::TempDir dir;
  const fs::path root = dir.path() / "Downloads";
  auto nested = resolve_target_path(root.string() + "/", {"a", "b", "f.txt"});
  ASSERT_TRUE(nested.has_value()) << nested.error().message;
  EXPECT_EQ(*nested, root / "a" / "b" / "f.txt");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));

  // A folder inside the download folder that leads outside it.
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "link");
  auto escaped = resolve_target_path(root.string(), {"link", "sub", "f.txt"});
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().message, "target folder resolves outside the download folder");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "sub"));  // nothing created outside
  EXPECT_FALSE(resolve_target_path(root.string(), {"link", "f.txt"}).has_value());

  // A link that stays inside is fine.
  fs::create_directory_symlink(root / "a", root / "inner");
  EXPECT_TRUE(resolve_target_path(root.string(), {"inner", "c", "f.txt"}).has_value());
  EXPECT_TRUE(fs::is_directory(root / "a" / "c"));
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
  }
  EXPECT_TRUE(registry.claim(dir.path() / "report.pdf").has_value());
}

}  // namespace
}  // namespace qvrn

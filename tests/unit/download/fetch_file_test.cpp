// fetch_file against the fake cloud over real HTTP: whole and resumed fetches, a stop, the
// restarts a changed or range-blind server causes, targets that exist, empty files and the
// ETag and Content-Range readers.
#include "download/file/fetch_file.hpp"

#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "download/journal/download_journal.hpp"
#include "platform/file_space.hpp"
#include "support/fetch_fixture.hpp"
#include "support/hashing.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using test::expect_every_byte_asked_once;
using test::failed;
using test::Fault;
using test::FetchFixture;
using test::MiB;
using Kind = FetchOutcome::Kind;

TEST(FetchFile, FreshMultiChunkDownloadLandsByteForByte) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(20 * MiB + 123);
  const FileSpec spec = f.serve("big.bin", bytes, "v1");
  EXPECT_EQ(f.fetch(spec), (FetchOutcome{Kind::Done, 0}));
  f.expect_target("big.bin", bytes);
  EXPECT_EQ(f.progress.load(), bytes.size());
  expect_every_byte_asked_once(f.ranges_asked("big.bin"), bytes.size());
  for (const auto& r : f.cloud.requests("get"))
    EXPECT_EQ(r.headers.at("accept-encoding"), "identity");

  char value[64] = {0};
  const ssize_t n =
      ::getxattr(f.target("big.bin").c_str(), QUARANTINE_ATTRIBUTE, value, sizeof value);
  if (n >= 0) {
    EXPECT_TRUE(std::string(value, n).starts_with("0081;"));
    EXPECT_TRUE(std::string(value, n).ends_with(";Quorvelle;"));
  } else {
    EXPECT_EQ(errno, ENOTSUP);  // a volume without user attributes only loses the mark
  }
  EXPECT_EQ(quarantine_value(1704067200), "0081;65920080;Quorvelle;");
}

TEST(FetchFile, ResumeFetchesOnlyMissingChunks) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(20 * MiB, 3);
  const FileSpec spec = f.serve("r.bin", bytes, "7");
  // A partial file with chunks 0 and 2 written, chunk 1 still garbage.
  std::string partial = bytes;
  // If the fetch wrongly took chunk 1 as present, these bytes would stay in the file and the
  // digest would fail.
  std::fill(partial.begin() + 8 * MiB, partial.begin() + 16 * MiB, 'X');
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the fetch opens it.
  std::ofstream(partial_path(f.target("r.bin")), std::ios::binary) << partial;
  // Size, tag and version all match what the cloud serves and the spec says, so the journal is a
  // valid one to resume from.
  DownloadJournal journal{1, bytes.size(), 8 * MiB, f.cloud.etag_of("r.bin"), "7", {0, 2}};
  ASSERT_TRUE(save_journal(journal_path(f.target("r.bin")), journal).has_value());

  // Chunk 0 has 8 MiB and chunk 2 the remaining 4, so 12 MiB are taken over.
  EXPECT_EQ(f.fetch(spec), (FetchOutcome{Kind::Done, 12 * MiB}));
  f.expect_target("r.bin", bytes);
  // The one-byte request is the probe that checks the object before the journal's chunks are used;
  // after it just the missing chunk is fetched.
  EXPECT_EQ(f.ranges_asked("r.bin"),
            (std::vector<std::string>{"bytes=0-0", "bytes=8388608-16777215"}));

  // A journal that lists every chunk: only the probe.
  std::ofstream(partial_path(f.target("r.bin")), std::ios::binary) << bytes;
  journal.done = {0, 1, 2};
  ASSERT_TRUE(save_journal(journal_path(f.target("r.bin")), journal).has_value());
  // The target exists from the first fetch, so without overwrite this call would be skipped.
  EXPECT_EQ(f.fetch(spec, 4, true), (FetchOutcome{Kind::Done, 20 * MiB}));
  // Two requests belong to the first fetch; the third is the new probe, and no chunk was asked for
  // again.
  EXPECT_EQ(f.ranges_asked("r.bin").size(), 3u);
  f.expect_target("r.bin", bytes);
}

// Time moves only when a thread sleeps: a limiter on it whose rate is high enough never
// sleeps, so its bucket shows exactly how many bytes it was asked for.
class FrozenClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(now_.load()); }
  bool sleep(std::chrono::nanoseconds d, std::stop_token stop) const override {
    now_.fetch_add(d.count());
    return !stop.stop_requested();
  }

 private:
  mutable std::atomic<std::int64_t> now_{0};
};

// The resume probe asks for one byte. A server that answers it with more (a longer body,
// one of a declared length past it, or one without end) fails the file at once as a bad
// response, having read no more than a piece past that byte; and every byte read, the
// probe's and the heads' included, went through the limiter.
TEST(FetchFile, AResumeProbeReadsNoMoreThanItsByteAndTheLimiterCountsWhatItRead) {
  const struct {
    const char* what;
    std::optional<Fault> answer;  // to the probe; none: a proper one
  } cases[] = {
      {"a proper answer", std::nullopt},
      {"ten bytes more", Fault::of(Fault::Kind::ExtraBytes, 10)},
      {"a body without end or length", Fault::of(Fault::Kind::EndlessBody)},
      {"a body without end, of a length of a TiB", Fault::of(Fault::Kind::EndlessBody, 1ULL << 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FetchFixture f;
    BandwidthLimiter limiter(std::make_shared<FrozenClock>());
    limiter.set_rate(10'000'000'000ULL);  // the highest rate: a bucket of 2.5 GB
    const double full = limiter.tokens();
    const std::string bytes = test::pattern_bytes(20 * MiB, 23);
    const FileSpec spec = f.serve("q.bin", bytes);
    std::ofstream(partial_path(f.target("q.bin")), std::ios::binary) << bytes;
    const DownloadJournal journal{
        1, bytes.size(), 8 * MiB, f.cloud.etag_of("q.bin"), std::nullopt, {0, 1}};
    ASSERT_TRUE(save_journal(journal_path(f.target("q.bin")), journal).has_value());
    if (c.answer) f.cloud.script("get", {*c.answer}, 0);

    const auto outcome = fetch_file(spec, f.target("q.bin"),
                                    FetchContext{*f.client, limiter, *f.network, f.permits,
                                                 f.stop.get_token(), f.progress, 1, false});
    const auto counted = static_cast<std::uint64_t>(full - limiter.tokens());
    EXPECT_EQ(f.ranges_asked("q.bin")[0], "bytes=0-0");
    if (!c.answer) {
      EXPECT_EQ(outcome, (FetchOutcome{Kind::Done, 16 * MiB}));
      f.expect_target("q.bin", bytes);
      // The probe's byte and the last chunk's 4 MiB, each with a head of a few hundred.
      EXPECT_GT(counted, 4 * MiB + 1);
      EXPECT_LT(counted, 4 * MiB + 1 + 2048);
      continue;
    }
    EXPECT_EQ(outcome, failed("badResponse", "the server sent more bytes than asked for"));
    EXPECT_EQ(f.ranges_asked("q.bin").size(), 1u);
    EXPECT_FALSE(fs::exists(partial_path(f.target("q.bin"))));
    EXPECT_FALSE(fs::exists(journal_path(f.target("q.bin"))));
    // The byte asked for and more, but no more than one piece of a body past it.
    EXPECT_GT(counted, 2u);
    EXPECT_LT(counted, 64u * 1024);
    EXPECT_LT(f.cloud.endless_bytes_sent(), 64 * MiB);
  }
}

TEST(FetchFile, StopLeavesAResumablePartialFile) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(20 * MiB, 5);
  const FileSpec spec = f.serve("s.bin", bytes);
  f.limiter.set_rate(32 * MiB);  // chunk 0 takes about a quarter second
  std::thread stopper([&] {
    while (!fs::exists(journal_path(f.target("s.bin"))))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.stop.request_stop();
  });
  EXPECT_EQ(f.fetch(spec, 1), (FetchOutcome{Kind::Cancelled}));
  stopper.join();
  EXPECT_TRUE(fs::exists(partial_path(f.target("s.bin"))));
  auto journal = load_journal(journal_path(f.target("s.bin")));
  ASSERT_TRUE(journal.has_value());
  EXPECT_TRUE(journal->done.contains(0));

  f.stop = std::stop_source();
  f.limiter.set_rate(0);
  const auto outcome = f.fetch(spec);
  EXPECT_EQ(outcome.kind, Kind::Done);
  EXPECT_EQ(outcome.resumed_bytes, journal->done.size() * 8 * MiB);
  f.expect_target("s.bin", bytes);
}

TEST(FetchFile, ProbeAnswered200RestartsThenRangesIgnoredFallsBackToOneGet) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(20 * MiB, 7);
  const FileSpec spec = f.serve("p.bin", bytes);
  std::ofstream(partial_path(f.target("p.bin")), std::ios::binary) << bytes;
  ASSERT_TRUE(
      save_journal(
          journal_path(f.target("p.bin")),
          DownloadJournal{1, bytes.size(), 8 * MiB, f.cloud.etag_of("p.bin"), std::nullopt, {0}})
          .has_value());
  // Two faults for requests that start at byte 0: the first meets the probe, the second the
  // request for chunk 0 after the restart.
  f.cloud.script("get", {Fault::of(Fault::Kind::IgnoreRange), Fault::of(Fault::Kind::IgnoreRange)},
                 0);
  ::testing::internal::CaptureStderr();
  // The journal named chunk 0, but the restart drops it, so no bytes count as resumed.
  EXPECT_EQ(f.fetch(spec, 1), (FetchOutcome{Kind::Done, 0}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[qvrn-agent] download p.bin: restarting from zero (the server stopped "
                     "honouring byte ranges)"),
            std::string::npos);
  f.expect_target("p.bin", bytes);
  // With one connection the order is fixed: the probe, the first chunk, then one GET without a
  // range for the whole file.
  EXPECT_EQ(f.ranges_asked("p.bin"),
            (std::vector<std::string>{"bytes=0-0", "bytes=0-8388607", ""}));
}

TEST(FetchFile, ObjectChangesRestartOnceThenFail) {
  {
    FetchFixture f;
    const std::string bytes = test::pattern_bytes(20 * MiB, 9);
    const FileSpec spec = f.serve("c.bin", bytes);
    // One connection sends its requests one after the other, so the tag changes at a known point,
    // between two chunks. The chunks fetched so far belong to the old object, so the fetch starts
    // again from zero.
    f.cloud.change_etag_after("c.bin", 1);
    EXPECT_EQ(f.fetch(spec, 1).kind, Kind::Done);
    f.expect_target("c.bin", bytes);
  }
  {
    FetchFixture f;
    const FileSpec spec = f.serve("c.bin", test::pattern_bytes(20 * MiB, 9));
    f.cloud.change_etag_after("c.bin", 1);
    // The second change hits the restarted fetch. It is not restarted once more, and its partial
    // file and journal go, since they belong to an object that no longer exists.
    f.cloud.change_etag_after("c.bin", 3);
    EXPECT_EQ(f.fetch(spec, 1), failed("contentChanged", "the object changed while downloading"));
    EXPECT_FALSE(fs::exists(partial_path(f.target("c.bin"))));
    EXPECT_FALSE(fs::exists(journal_path(f.target("c.bin"))));
  }
}

TEST(FetchFile, TargetsThatExist) {
  FetchFixture f;
  const FileSpec spec = f.serve("x.bin", "new bytes");
  fs::create_directory(f.target("x.bin"));
  // Overwrite is on, and still a folder is not replaced by a file.
  EXPECT_EQ(f.fetch(spec, 4, true), failed("pathConflict", "a folder already has this name"));
  fs::remove(f.target("x.bin"));
  std::ofstream(f.target("x.bin")) << "old";
  EXPECT_EQ(f.fetch(spec), (FetchOutcome{Kind::Skipped}));
  // Covers both calls above: the conflict and the skip are settled before any request is sent.
  EXPECT_TRUE(f.ranges_asked("x.bin").empty());
  EXPECT_EQ(f.fetch(spec, 4, true).kind, Kind::Done);
  f.expect_target("x.bin", "new bytes");
}

TEST(FetchFile, EmptyFilesAndWeakEtags) {
  FetchFixture f;
  const FileSpec empty = f.serve("empty.txt", "");
  EXPECT_EQ(f.fetch(empty).kind, Kind::Done);
  EXPECT_EQ(fs::file_size(f.target("empty.txt")), 0u);
  // A byte range cannot describe zero bytes, so an empty file is asked for without one.
  EXPECT_EQ(f.ranges_asked("empty.txt"), (std::vector<std::string>{""}));

  // The spec says 0 bytes but points at a file of 10 MiB, which is added below before the fetch
  // runs.
  const FileSpec not_empty{
      "claims-empty", f.cloud.file_url("weak.bin"), 0, {"claims-empty"}, std::nullopt};
  const std::string bytes = test::pattern_bytes(10 * MiB, 17);
  const FileSpec weak = f.serve("weak.bin", bytes);
  EXPECT_EQ(f.fetch(not_empty), failed("sizeMismatch", "expected an empty file"));
  // A weak tag does not promise identical bytes, so strong_etag treats it as none; a file of two
  // chunks must still download without it.
  f.cloud.set_weak_etag("weak.bin", true);
  EXPECT_EQ(f.fetch(weak).kind, Kind::Done);
  f.expect_target("weak.bin", bytes);
}

TEST(FetchFileHelpers, EtagsAndContentRanges) {
  // Spaces around the tag are removed but its quotes stay.
  EXPECT_EQ(strong_etag(std::string("  \"a\" ")), "\"a\"");
  EXPECT_EQ(strong_etag(std::string("W/\"a\"")), std::nullopt);
  EXPECT_EQ(strong_etag(std::string("  ")), std::nullopt);
  EXPECT_EQ(strong_etag(std::nullopt), std::nullopt);
  // No journal holds a longer one, so it counts as none.
  const std::string longest = "\"" + std::string(MAX_ETAG_BYTES - 2, 'e') + "\"";
  EXPECT_EQ(strong_etag(longest), longest);
  EXPECT_EQ(strong_etag("\"" + longest + "\""), std::nullopt);
  EXPECT_EQ(parse_content_range("bytes 0-9/10"), (ContentRange{0, 9, 10}));
  // Covers a missing total, an unknown range, another unit, a number with a letter, a negative
  // start and an empty header. None may yield a partly filled range.
  for (const char* bad :
       {"bytes 0-9", "bytes */10", "items 0-9/10", "bytes 0-x/10", "bytes -1-9/10", ""}) {
    EXPECT_EQ(parse_content_range(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qvrn

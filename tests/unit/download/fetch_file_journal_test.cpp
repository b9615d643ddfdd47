// fetch_file's journal against the bytes in its partial file: gathered writes, shared
// chunks and pauses amid both never let a journal name a chunk before its bytes are written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "download/file/fetch_file.hpp"
#include "download/journal/download_journal.hpp"
#include "support/fetch_fixture.hpp"
#include "support/hashing.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FetchFixture;
using test::MiB;
using Kind = FetchOutcome::Kind;

// Reads a fetch's journal over and over while the fetch runs. Every journal that appears
// must name only chunks whose bytes already sit in the partial file, and must keep every
// chunk that an earlier one named.
class JournalWatcher {
 public:
  JournalWatcher(fs::path target, const std::string& bytes, std::uint64_t chunk)
      : target_(std::move(target)), bytes_(bytes), chunk_(chunk), thread_([this] { run(); }) {}
  ~JournalWatcher() { stop(); }

  // Ends the watch; the problems seen, if any.
  std::vector<std::string> stop() {
    ending_ = true;
    if (thread_.joinable()) thread_.join();
    return problems_;
  }
  std::size_t journals_seen() const { return seen_.load(); }

 private:
  void run() {
    std::set<std::uint32_t> last;
    std::set<std::uint32_t> verified;
    while (!ending_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::ifstream in(journal_path(target_), std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      if (!in || text.empty()) continue;
      auto journal = parse_journal(text);
      if (!journal) {
        problems_.push_back("unreadable journal: " + journal.error());
        continue;
      }
      // The partial file is gone once the file is in place; its journal follows it.
      std::ifstream partial(partial_path(target_), std::ios::binary);
      if (!partial) continue;
      ++seen_;
      if (!std::includes(journal->done.begin(), journal->done.end(), last.begin(), last.end()))
        problems_.push_back("a journal lost chunks an earlier one had");
      for (const std::uint32_t index : journal->done) {
        if (verified.contains(index)) continue;
        const std::uint64_t first = index * chunk_;
        const std::uint64_t length = std::min<std::uint64_t>(chunk_, bytes_.size() - first);
        std::string on_disk(length, '\0');
        partial.seekg(static_cast<std::streamoff>(first));
        partial.read(on_disk.data(), static_cast<std::streamsize>(length));
        if (on_disk != bytes_.substr(first, length)) {
          problems_.push_back("chunk " + std::to_string(index) +
                              " was in the journal before its bytes were in the file");
        }
        verified.insert(index);
      }
      last = journal->done;
    }
  }

  const fs::path target_;
  const std::string& bytes_;
  const std::uint64_t chunk_;
  std::atomic<bool> ending_{false};
  std::atomic<std::size_t> seen_{0};
  std::vector<std::string> problems_;
  std::thread thread_;
};

TEST(FetchFile, GatheredWritesLandInPlaceAndAreOnDiskBeforeTheJournalNamesThem) {
  FetchFixture f;
  // Four chunks, the last short; bodies cut at offsets that no write run is aligned to,
  // so the retries continue from the middle of a run.
  const std::string bytes = test::pattern_bytes(24 * MiB + 12345, 23);
  const FileSpec spec = f.serve("g.bin", bytes);
  f.cloud.script("get", {Fault::cut_body(1000003)}, 8 * MiB);
  f.cloud.script("get", {Fault::cut_body(777)}, 16 * MiB);
  f.cloud.script("get", {Fault::cut_body(WRITE_RUN_BYTES + 1)}, 16 * MiB + 777);
  f.limiter.set_rate(64 * MiB);  // a few journals to watch
  JournalWatcher watcher(f.target("g.bin"), bytes, 8 * MiB);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.fetch(spec, 3), (FetchOutcome{Kind::Done, 0}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
  f.expect_target("g.bin", bytes);
  EXPECT_EQ(f.progress.load(), bytes.size());
  // Each retry starts at the first byte its cut left missing (it may end before its chunk
  // does: an idle connection can have taken over the chunk's back half meanwhile).
  const auto ranges = f.ranges_asked("g.bin");
  const std::string third = "bytes=" + std::to_string(16 * MiB + 777 + WRITE_RUN_BYTES + 1) + "-";
  for (const std::string& retry :
       {std::string("bytes=9388611-"), std::string("bytes=16777993-"), third}) {
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const std::string& r) {
      return r.starts_with(retry);
    })) << retry;
  }
}

TEST(FetchFile, APauseAmidGatheredWritesResumesToTheSameBytes) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(40 * MiB + 4321, 29);
  const FileSpec spec = f.serve("q.bin", bytes, "3");
  f.cloud.script("get", {Fault::cut_body(300001)}, 16 * MiB);
  f.limiter.set_rate(48 * MiB);
  {
    JournalWatcher watcher(f.target("q.bin"), bytes, 8 * MiB);
    std::thread pauser([&] {
      while (watcher.journals_seen() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      f.stop.request_stop();
    });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(f.fetch(spec, 3), (FetchOutcome{Kind::Cancelled}));
    ::testing::internal::GetCapturedStderr();
    pauser.join();
    EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
  }
  const auto journal = load_journal(journal_path(f.target("q.bin")));
  ASSERT_TRUE(journal.has_value());
  std::uint64_t kept = 0;
  for (const std::uint32_t index : journal->done)
    kept += std::min<std::uint64_t>(8 * MiB, bytes.size() - index * 8 * MiB);

  f.stop = std::stop_source();
  f.limiter.set_rate(0);
  JournalWatcher watcher(f.target("q.bin"), bytes, 8 * MiB);
  EXPECT_EQ(f.fetch(spec, 3), (FetchOutcome{Kind::Done, kept}));
  EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
  f.expect_target("q.bin", bytes);
}

// Ranges asked for that start inside chunk `index` of `chunk` bytes, past its first byte:
// shares of it that an idle connection took over.
std::vector<std::string> shares_of(const std::vector<std::string>& ranges, std::uint64_t index,
                                   std::uint64_t chunk) {
  std::vector<std::string> shares;
  for (const std::string& r : ranges) {
    unsigned long long first = 0;
    if (std::sscanf(r.c_str(), "bytes=%llu-", &first) != 1) continue;
    if (first > index * chunk && first < (index + 1) * chunk) shares.push_back(r);
  }
  return shares;
}

// One connection far slower than the others: once every chunk has started, the idle
// connections take the slow chunk's rest over half by half instead of waiting for it
// (alone it would take 16 s), the bytes land in place, and no journal names a chunk before
// all of its pieces are written.
TEST(FetchFile, IdleConnectionsShareTheRestOfASlowChunk) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(24 * MiB + 5, 43);
  const FileSpec spec = f.serve("s.bin", bytes);
  f.cloud.script("get", {Fault::slow(512 * 1024)}, 8 * MiB);  // chunk 1
  JournalWatcher watcher(f.target("s.bin"), bytes, 8 * MiB);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(f.fetch(spec, 3), (FetchOutcome{Kind::Done, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
  f.expect_target("s.bin", bytes);
  EXPECT_EQ(f.progress.load(), bytes.size());
  EXPECT_FALSE(shares_of(f.ranges_asked("s.bin"), 1, 8 * MiB).empty());
}

// A pause while a slow chunk is shared out: the journal names only chunks whose pieces all
// arrived, and the resume fetches the rest, every byte in place.
TEST(FetchFile, APauseAmidASharedChunkKeepsOnlyWholeChunks) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(32 * MiB + 77, 47);
  const FileSpec spec = f.serve("h.bin", bytes, "2");
  f.cloud.script("get", {Fault::slow(256 * 1024)}, 16 * MiB);  // chunk 2
  {
    JournalWatcher watcher(f.target("h.bin"), bytes, 8 * MiB);
    std::thread pauser([&] {
      while (shares_of(f.ranges_asked("h.bin"), 2, 8 * MiB).size() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      f.stop.request_stop();
    });
    EXPECT_EQ(f.fetch(spec, 4), (FetchOutcome{Kind::Cancelled}));
    pauser.join();
    EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
  }
  const auto journal = load_journal(journal_path(f.target("h.bin")));
  ASSERT_TRUE(journal.has_value());
  EXPECT_FALSE(journal->done.contains(2)) << "the slow chunk's first piece is still coming";
  std::uint64_t kept = 0;
  for (const std::uint32_t index : journal->done)
    kept += std::min<std::uint64_t>(8 * MiB, bytes.size() - index * 8 * MiB);

  f.stop = std::stop_source();
  JournalWatcher watcher(f.target("h.bin"), bytes, 8 * MiB);
  EXPECT_EQ(f.fetch(spec, 4), (FetchOutcome{Kind::Done, kept}));
  EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
  f.expect_target("h.bin", bytes);
}

}  // namespace
}  // namespace qvrn

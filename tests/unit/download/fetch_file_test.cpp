// fetch_file against the fake cloud over real HTTP.
#include "download/file/fetch_file.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "platform/file_space.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/cloud/http_server.hpp"
#include "support/hashing.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using Kind = FetchOutcome::Kind;
using test::MiB;

class NullChannel final : public EventChannel {
 public:
  void send(std::string) override {}
};

struct FetchFixture {
  test::FakeCloud cloud;
  std::shared_ptr<HttpClient> client = make_http_client(HttpClientConfig::for_downloads()).value();
  BandwidthLimiter limiter{std::make_shared<SystemClock>()};
  std::shared_ptr<Connectivity> network =
      Connectivity::create(EventSink(std::make_shared<NullChannel>()));
  ConnectionPermits permits{4};
  std::stop_source stop;
  std::atomic<std::uint64_t> progress{0};
  test::TempDir dir;

  // Serves `bytes` as `name` and returns its spec.
  FileSpec serve(const std::string& name, const std::string& bytes,
                 std::optional<std::string> version = {}) {
    return FileSpec{name, cloud.add_file(name, bytes), bytes.size(), {name}, std::move(version)};
  }
  fs::path target(const std::string& name) const { return dir.path() / name; }
  FetchOutcome fetch(const FileSpec& spec, unsigned connections = 4, bool overwrite = false) {
    return fetch_file(spec, target(spec.segments.back()),
                      FetchContext{*client, limiter, *network, permits, stop.get_token(), progress,
                                   connections, overwrite});
  }
  std::vector<std::string> ranges_asked(const std::string& name) const {
    std::vector<std::string> ranges;
    for (const auto& r : cloud.requests("get")) {
      if (r.file == name) ranges.push_back(r.range);
    }
    return ranges;
  }
  void expect_target(const std::string& name, const std::string& bytes) const {
    EXPECT_EQ(test::sha256_file(target(name)), test::sha256_hex(bytes));
    EXPECT_FALSE(fs::exists(partial_path(target(name))));
    EXPECT_FALSE(fs::exists(journal_path(target(name))));
  }
};

FetchOutcome failed(std::string kind, std::string message) {
  return {Kind::Failed, 0, std::move(kind), std::move(message)};
}

// The ranges asked for cover the file's `size` bytes, each byte once, and none runs
// backwards (near a file's end a chunk goes out in parts, and idle connections share them).
void expect_every_byte_asked_once(const std::vector<std::string>& ranges, std::uint64_t size) {
  std::vector<std::pair<unsigned long long, unsigned long long>> asked;
  for (const std::string& r : ranges) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    ASSERT_EQ(std::sscanf(r.c_str(), "bytes=%llu-%llu", &first, &last), 2) << r;
    ASSERT_LE(first, last) << r;
    asked.emplace_back(first, last);
  }
  std::sort(asked.begin(), asked.end());
  unsigned long long next = 0;
  for (const auto& [first, last] : asked) {
    EXPECT_EQ(first, next) << "a gap or a byte asked twice before " << first;
    next = last + 1;
  }
  EXPECT_EQ(next, size);
}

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
  std::fill(partial.begin() + 8 * MiB, partial.begin() + 16 * MiB, 'X');
  std::ofstream(partial_path(f.target("r.bin")), std::ios::binary) << partial;
  DownloadJournal journal{1, bytes.size(), 8 * MiB, f.cloud.etag_of("r.bin"), "7", {0, 2}};
  ASSERT_TRUE(save_journal(journal_path(f.target("r.bin")), journal).has_value());

  EXPECT_EQ(f.fetch(spec), (FetchOutcome{Kind::Done, 12 * MiB}));
  f.expect_target("r.bin", bytes);
  EXPECT_EQ(f.ranges_asked("r.bin"),
            (std::vector<std::string>{"bytes=0-0", "bytes=8388608-16777215"}));

  // A journal that lists every chunk: only the probe.
  std::ofstream(partial_path(f.target("r.bin")), std::ios::binary) << bytes;
  journal.done = {0, 1, 2};
  ASSERT_TRUE(save_journal(journal_path(f.target("r.bin")), journal).has_value());
  EXPECT_EQ(f.fetch(spec, 4, true), (FetchOutcome{Kind::Done, 20 * MiB}));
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

// The job's permits still taken, and the bytes of the chunks that no journal names yet:
// at the full flush before a file moves into place, or as the fetch hands the file over to
// be committed, both are what a kill at that moment costs.
struct InFlight {
  unsigned permits_held = 0;
  std::uint64_t unrecorded_bytes = 0;
};
InFlight in_flight(ConnectionPermits& permits, unsigned total, const fs::path& target,
                   std::uint64_t size) {
  unsigned free = 0;
  while (permits.try_acquire()) ++free;
  for (unsigned i = 0; i < free; ++i) permits.release();
  std::uint64_t recorded = 0;
  if (const auto journal = load_journal(journal_path(target))) {
    for (const std::uint32_t index : journal->done) {
      const ChunkBounds b = chunk_bounds(size, journal->chunk_size, index);
      recorded += b.last + 1 - b.first;
    }
  }
  return InFlight{total - free, size - recorded};
}

class CommitWatcher final : public FileSystemWrapper {
 public:
  explicit CommitWatcher(std::function<void()> at_full_flush)
      : FileSystemWrapper(real_file_system()), at_full_flush_(std::move(at_full_flush)) {}
  std::expected<void, int> sync_full(int fd) override {
    at_full_flush_();
    return FileSystemWrapper::sync_full(fd);
  }

 private:
  const std::function<void()> at_full_flush_;
};

TEST(FetchFile, TheLastChunkStaysInFlightUntilItsFileIsInPlaceOrHandedOver) {
  struct Case {
    const char* name;
    std::uint64_t size;
    unsigned connections;
    bool ranges_ignored;  // the whole file comes in one plain GET
  };
  for (const Case& c :
       {Case{"one-chunk", 3 * MiB, 2, false}, Case{"many-chunks", 20 * MiB + 123, 3, false},
        Case{"one-connection", 17 * MiB, 1, false}, Case{"plain-get", 9 * MiB + 1, 2, true}}) {
    for (const bool handed_over : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (handed_over ? ", handed over" : ", committed by itself"));
      FetchFixture f;
      const std::string bytes = test::pattern_bytes(c.size, 5);
      const FileSpec spec = f.serve(c.name, bytes);
      if (c.ranges_ignored) {
        f.cloud.script("get", {Fault::of(Fault::Kind::IgnoreRange)}, 0);
      }
      const fs::path target = f.target(c.name);
      std::optional<InFlight> seen;
      CommitWatcher watcher([&] { seen = in_flight(f.permits, 4, target, c.size); });
      // After the watcher: the written file may still hold its folder through it.
      std::optional<WrittenFile> written;
      FetchContext context{*f.client,  f.limiter,     *f.network, f.permits, f.stop.get_token(),
                           f.progress, c.connections, false,      &watcher};
      if (handed_over) {
        context.hand_over = [&](WrittenFile&& file) {
          seen = in_flight(f.permits, 4, target, c.size);
          written.emplace(std::move(file));
        };
      }
      const FetchOutcome outcome = fetch_file(spec, target, context);
      // The chunk no journal names is still covered by the connection that fetched it, and
      // only it: at most one chunk of the file.
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->permits_held, 1u);
      EXPECT_GT(seen->unrecorded_bytes, 0u);
      EXPECT_LE(seen->unrecorded_bytes, c.ranges_ignored ? c.size : 8 * MiB);
      if (handed_over) {
        EXPECT_EQ(outcome, (FetchOutcome{Kind::Committing}));
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->unrecorded_bytes, seen->unrecorded_bytes);
        EXPECT_FALSE(fs::exists(target)) << "in place before its commit";
        seen.reset();
        EXPECT_EQ(commit_files(std::span(&*written, 1), watcher),
                  (std::vector<FetchOutcome>{{Kind::Done, 0}}));
        EXPECT_EQ(seen->permits_held, 0u) << "the hand-over kept its connection";
      } else {
        EXPECT_EQ(outcome, (FetchOutcome{Kind::Done, 0}));
      }
      f.expect_target(c.name, bytes);
      EXPECT_TRUE(f.permits.try_acquire() && f.permits.try_acquire() && f.permits.try_acquire() &&
                  f.permits.try_acquire())
          << "a permit outlived its fetch";
    }
  }
}

// Records, for each thread, the bytes it wrote that no writeback it started covers yet,
// and what any of them still held when it flushed.
class WritebackWatcher final : public FileSystemWrapper {
 public:
  WritebackWatcher() : FileSystemWrapper(real_file_system()) {}
  std::expected<std::size_t, int> write_at(int fd, std::string_view bytes,
                                           std::uint64_t offset) override {
    auto n = FileSystemWrapper::write_at(fd, bytes, offset);
    std::lock_guard lock(mutex_);
    if (n && *n > 0) unstarted_[std::this_thread::get_id()].insert({offset, offset + *n});
    return n;
  }
  int start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override {
    {
      std::lock_guard lock(mutex_);
      auto& mine = unstarted_[std::this_thread::get_id()];
      std::erase_if(mine, [&](const auto& run) {
        return run.first >= offset && run.second <= offset + length;
      });
    }
    return FileSystemWrapper::start_writeback(fd, offset, length);
  }
  std::expected<void, int> sync_barrier(int fd) override {
    {
      std::lock_guard lock(mutex_);
      unstarted_at_flush_ += unstarted_[std::this_thread::get_id()].size();
    }
    return FileSystemWrapper::sync_barrier(fd);
  }
  std::size_t unstarted_at_flush() {
    std::lock_guard lock(mutex_);
    return unstarted_at_flush_;
  }
  std::size_t unstarted_now() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [thread, runs] : unstarted_) n += runs.size();
    return n;
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::set<std::pair<std::uint64_t, std::uint64_t>>> unstarted_;
  std::size_t unstarted_at_flush_ = 0;
};

TEST(FetchFile, EveryWrittenRunIsOnItsWayToTheDiskBeforeItsChunkIsFlushed) {
  for (const bool ranges_ignored : {false, true}) {
    SCOPED_TRACE(ranges_ignored ? "one plain GET" : "ranged chunks");
    FetchFixture f;
    const std::string bytes = test::pattern_bytes(25 * MiB + 4321, 9);
    const FileSpec spec = f.serve("started", bytes);
    if (ranges_ignored) f.cloud.script("get", {Fault::of(Fault::Kind::IgnoreRange)}, 0);
    WritebackWatcher watcher;
    FetchContext context{*f.client,  f.limiter, *f.network, f.permits, f.stop.get_token(),
                         f.progress, 3,         false,      &watcher};
    EXPECT_EQ(fetch_file(spec, f.target("started"), context), (FetchOutcome{Kind::Done, 0}));
    f.expect_target("started", bytes);
    EXPECT_EQ(watcher.unstarted_at_flush(), 0u) << "a chunk's flush found bytes not yet started";
    EXPECT_EQ(watcher.unstarted_now(), 0u) << "written bytes were never started for the disk";
  }
}

// Puts something else under the partial file's name at one moment of a fetch, as another
// process could: as the finished file gets its full flush (after every check of the name,
// just before the move into place), or right after the fetch removed the name to create
// its file there.
class PartialNameSwapper final : public FileSystemWrapper {
 public:
  enum class When { AtTheFullFlush, AfterTheNameWasRemoved };
  PartialNameSwapper(fs::path partial, When when, std::function<void(const fs::path&)> put)
      : FileSystemWrapper(real_file_system()),
        partial_(std::move(partial)),
        when_(when),
        put_(std::move(put)) {}

  std::expected<void, int> sync_full(int fd) override {
    if (when_ == When::AtTheFullFlush) swap();
    return FileSystemWrapper::sync_full(fd);
  }
  std::expected<void, int> remove_at(int folder, const std::string& name) override {
    auto removed = FileSystemWrapper::remove_at(folder, name);
    if (when_ == When::AfterTheNameWasRemoved && name == partial_.filename()) swap();
    return removed;
  }

 private:
  void swap() {
    if (swapped_) return;
    swapped_ = true;
    fs::remove(partial_);
    put_(partial_);
  }

  const fs::path partial_;
  const When when_;
  const std::function<void(const fs::path&)> put_;
  bool swapped_ = false;
};

TEST(FetchFile, ANameSwappedAtTheWorstMomentIsNeitherWrittenThroughNorReportedDone) {
  using When = PartialNameSwapper::When;
  const std::string outside_bytes = "the user's own file, outside the download folder";
  const struct {
    const char* name;
    When when;
    bool link;      // a symbolic link to the outside file, else another process's own file
    bool leftover;  // a stale partial file, which the fetch removes before its create
    FetchOutcome outcome;
  } cases[] = {
      {"a link at the full flush", When::AtTheFullFlush, true, false,
       failed("partialReplaced",
              "another writer replaced the partial file \u2014 download it again")},
      {"another file at the full flush", When::AtTheFullFlush, false, false,
       failed("partialReplaced",
              "another writer replaced the partial file \u2014 download it again")},
      {"a link once the leftover was removed", When::AfterTheNameWasRemoved, true, true,
       failed("diskWrite", "create partial file: File exists (os error 17)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchFixture f;
    test::TempDir outside;
    const fs::path victim = outside.path() / "victim";
    std::ofstream(victim, std::ios::binary) << outside_bytes;
    const std::string bytes = test::pattern_bytes(9 * MiB, 31);
    const FileSpec spec = f.serve("w.bin", bytes);
    if (c.leftover) std::ofstream(partial_path(f.target("w.bin")), std::ios::binary) << "stale";
    PartialNameSwapper swapper(partial_path(f.target("w.bin")), c.when, [&](const fs::path& at) {
      if (c.link) {
        fs::create_symlink(victim, at);
      } else {
        std::ofstream(at, std::ios::binary) << "another writer's bytes";
      }
    });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fetch_file(spec, f.target("w.bin"),
                         FetchContext{*f.client, f.limiter, *f.network, f.permits,
                                      f.stop.get_token(), f.progress, 2, false, &swapper}),
              c.outcome);
    ::testing::internal::GetCapturedStderr();
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), outside_bytes);
    EXPECT_EQ(fs::file_size(victim), outside_bytes.size());
  }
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
  f.cloud.script("get", {Fault::of(Fault::Kind::IgnoreRange), Fault::of(Fault::Kind::IgnoreRange)},
                 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.fetch(spec, 1), (FetchOutcome{Kind::Done, 0}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[qvrn-agent] download p.bin: restarting from zero (the server stopped "
                     "honouring byte ranges)"),
            std::string::npos);
  f.expect_target("p.bin", bytes);
  EXPECT_EQ(f.ranges_asked("p.bin"),
            (std::vector<std::string>{"bytes=0-0", "bytes=0-8388607", ""}));
}

TEST(FetchFile, ObjectChangesRestartOnceThenFail) {
  {
    FetchFixture f;
    const std::string bytes = test::pattern_bytes(20 * MiB, 9);
    const FileSpec spec = f.serve("c.bin", bytes);
    f.cloud.change_etag_after("c.bin", 1);
    EXPECT_EQ(f.fetch(spec, 1).kind, Kind::Done);
    f.expect_target("c.bin", bytes);
  }
  {
    FetchFixture f;
    const FileSpec spec = f.serve("c.bin", test::pattern_bytes(20 * MiB, 9));
    f.cloud.change_etag_after("c.bin", 1);
    f.cloud.change_etag_after("c.bin", 3);
    EXPECT_EQ(f.fetch(spec, 1), failed("contentChanged", "the object changed while downloading"));
    EXPECT_FALSE(fs::exists(partial_path(f.target("c.bin"))));
    EXPECT_FALSE(fs::exists(journal_path(f.target("c.bin"))));
  }
}

// Statuses of the GETs of one file, in order (0: dropped without an answer).
std::vector<int> statuses_of(const test::FakeCloud& cloud, const std::string& name) {
  std::vector<int> statuses;
  for (const auto& r : cloud.requests("get")) {
    if (r.file == name) statuses.push_back(r.status);
  }
  return statuses;
}

TEST(FetchFile, SixTransientFailuresCompleteWhenOneDeliveredBytes) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(300 * 1024, 11);
  const FileSpec spec = f.serve("t.bin", bytes);
  // Six failures of one chunk. The fourth delivers bytes, so the count starts again after
  // it: without that rule the sixth would give up.
  f.cloud.script("get", {Fault::with_status(503), Fault::drop(), Fault::with_status(500),
                         Fault::cut_body(1000), Fault::with_status(429), Fault::with_status(503)});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.fetch(spec, 1), (FetchOutcome{Kind::Done, 0}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  f.expect_target("t.bin", bytes);
  EXPECT_EQ(statuses_of(f.cloud, "t.bin"), (std::vector<int>{503, 0, 500, 206, 429, 503, 206}));
  const std::vector<std::string> ranges = f.ranges_asked("t.bin");
  ASSERT_GE(ranges.size(), 5u);
  EXPECT_EQ(ranges[4], "bytes=1000-307199");  // after the cut only the missing bytes
  std::size_t retries = 0;
  for (auto at = log.find("t.bin chunk 0: retrying ("); at != std::string::npos;
       at = log.find("t.bin chunk 0: retrying (", at + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, 6u) << log;  // the dropped request counted like the others
}

TEST(FetchFile, SixTransientFailuresInARowGiveUpAndKeepThePartialFile) {
  FetchFixture f;
  const FileSpec doomed = f.serve("u.bin", test::pattern_bytes(300 * 1024, 12));
  f.cloud.script("get", std::vector<Fault>(6, Fault::with_status(503)));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.fetch(doomed, 1), failed("network", "gave up after 6 attempts: HTTP 503"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[qvrn-agent] download u.bin chunk 0: retrying (HTTP 503)\n"),
            std::string::npos);
  EXPECT_EQ(statuses_of(f.cloud, "u.bin").size(), 6u);
  EXPECT_TRUE(
      fs::exists(partial_path(f.target("u.bin"))));  // a network failure keeps the partial file
}

TEST(FetchFile, AChunkThatFailsForGoodStopsItsSiblingsAtOnce) {
  FetchFixture f;
  const FileSpec spec = f.serve("n.bin", test::pattern_bytes(20 * MiB, 19));
  // Both chunks start with a 503, so both connections are surely in their back-off when
  // chunk 0's retry meets the 404.
  f.cloud.script("get", {Fault::with_status(503), Fault::with_status(404)}, 0);
  f.cloud.script("get", std::vector<Fault>(5, Fault::with_status(503)), 8 * MiB);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(f.fetch(spec, 2), failed("notFound", "the file is no longer in storage (HTTP 404)"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  // Chunk 1 stopped in its back-off: no range was ever fetched, flushed or journalled.
  for (const int status : statuses_of(f.cloud, "n.bin")) EXPECT_NE(status, 206);
  EXPECT_LE(statuses_of(f.cloud, "n.bin").size(), 4u);
  EXPECT_FALSE(fs::exists(partial_path(f.target("n.bin"))));
  EXPECT_FALSE(fs::exists(journal_path(f.target("n.bin"))));
}

TEST(FetchFile, AJobStopReachesConnectionsWaitingForTheLimiter) {
  FetchFixture f;
  const FileSpec spec = f.serve("l.bin", test::pattern_bytes(20 * MiB, 21));
  f.limiter.set_rate(1000);  // one burst of 16 KiB, then about 16 s per burst
  std::thread stopper([&] {
    while (f.progress.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(f.fetch(spec, 2), (FetchOutcome{Kind::Cancelled}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  stopper.join();
  EXPECT_TRUE(fs::exists(partial_path(f.target("l.bin"))));
}

TEST(FetchFile, StatusFailuresAndWhatTheyKeep) {
  FetchFixture f;
  const std::string bytes = test::pattern_bytes(1000, 13);
  const struct {
    Fault fault;
    FetchOutcome outcome;
    bool keeps_partial;
  } cases[] = {
      {Fault::with_status(403),
       failed("urlExpired", "the download link expired or was refused (HTTP 403)"), true},
      {Fault::with_status(404), failed("notFound", "the file is no longer in storage (HTTP 404)"),
       false},
      {Fault::with_status(501), failed("httpError", "HTTP 501"), true},
      {Fault::with_status(400), failed("httpError", "HTTP 400"), true},
      {Fault::of(Fault::Kind::WrongContentRange),
       failed("badResponse", "the server answered a different byte range"), false},
      {Fault::of(Fault::Kind::Compressed),
       failed("badResponse", "the server compressed a byte range"), false},
      {Fault::of(Fault::Kind::ExtraBytes, 10),
       failed("badResponse", "the server sent more bytes than asked for"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "e" + std::to_string(n++) + ".bin";
    const FileSpec spec = f.serve(name, bytes);
    f.cloud.script("get", {c.fault});
    EXPECT_EQ(f.fetch(spec), c.outcome) << name;
    EXPECT_EQ(fs::exists(partial_path(f.target(name))), c.keeps_partial) << name;
    EXPECT_FALSE(fs::exists(f.target(name)));
  }
}

TEST(FetchFile, TargetsThatExist) {
  FetchFixture f;
  const FileSpec spec = f.serve("x.bin", "new bytes");
  fs::create_directory(f.target("x.bin"));
  EXPECT_EQ(f.fetch(spec, 4, true), failed("pathConflict", "a folder already has this name"));
  fs::remove(f.target("x.bin"));
  std::ofstream(f.target("x.bin")) << "old";
  EXPECT_EQ(f.fetch(spec), (FetchOutcome{Kind::Skipped}));
  EXPECT_TRUE(f.ranges_asked("x.bin").empty());
  EXPECT_EQ(f.fetch(spec, 4, true).kind, Kind::Done);
  f.expect_target("x.bin", "new bytes");
}

TEST(FetchFile, EmptyFilesAndWeakEtags) {
  FetchFixture f;
  const FileSpec empty = f.serve("empty.txt", "");
  EXPECT_EQ(f.fetch(empty).kind, Kind::Done);
  EXPECT_EQ(fs::file_size(f.target("empty.txt")), 0u);
  EXPECT_EQ(f.ranges_asked("empty.txt"), (std::vector<std::string>{""}));

  const FileSpec not_empty{
      "claims-empty", f.cloud.file_url("weak.bin"), 0, {"claims-empty"}, std::nullopt};
  const std::string bytes = test::pattern_bytes(10 * MiB, 17);
  const FileSpec weak = f.serve("weak.bin", bytes);
  EXPECT_EQ(f.fetch(not_empty), failed("sizeMismatch", "expected an empty file"));
  f.cloud.set_weak_etag("weak.bin", true);
  EXPECT_EQ(f.fetch(weak).kind, Kind::Done);
  f.expect_target("weak.bin", bytes);
}

// A server whose answers to ranged GETs carry every byte asked for, then break the exchange
// in a way that gives the bytes' end away only by the count: a declared length past the
// range and a close, or a chunked body whose last chunk never comes. A range that runs
// backwards is answered 416, as a real server does.
class BrokenEndServer {
 public:
  enum class Ending { LengthPastTheRange, ChunkedWithoutItsEnd };
  BrokenEndServer(std::string bytes, Ending ending)
      : bytes_(std::move(bytes)),
        ending_(ending),
        server_([this](test::HttpExchange& exchange) { answer(exchange); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/f"; }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  void answer(test::HttpExchange& exchange) {
    const std::string range = exchange.request().header("range");
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
    }
    std::uint64_t first = 0;
    std::uint64_t last = bytes_.empty() ? 0 : bytes_.size() - 1;
    if (!range.empty()) {
      const auto dash = range.find('-');
      first = std::stoull(range.substr(6, dash - 6));
      last = std::stoull(range.substr(dash + 1));
      if (first > last) {
        exchange.respond(416, {{"Content-Range", "bytes */" + std::to_string(bytes_.size())}}, "");
        return;
      }
    }
    const std::string_view body = bytes_.empty()
                                      ? std::string_view("unasked bytes")
                                      : std::string_view(bytes_).substr(first, last + 1 - first);
    test::Headers headers{{"ETag", "\"e\""}};
    const int status = range.empty() ? 200 : 206;
    if (status == 206) {
      headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(bytes_.size()));
    }
    if (ending_ == Ending::LengthPastTheRange) {
      exchange.write_head(status, headers, body.size() + 100);
      exchange.write_body(body);
    } else {
      headers.emplace_back("Transfer-Encoding", "chunked");
      exchange.write_head(status, headers, std::nullopt);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      exchange.write_body(std::string(size) + std::string(body) + "\r\n");
    }
    exchange.drop();
  }

  const std::string bytes_;
  const Ending ending_;
  mutable std::mutex mutex_;
  std::vector<std::string> ranges_;
  test::HttpServer server_;
};

TEST(FetchFile, AChunkWhoseBytesAllArrivedIsDoneThoughItsExchangeBroke) {
  using Ending = BrokenEndServer::Ending;
  for (const Ending ending : {Ending::LengthPastTheRange, Ending::ChunkedWithoutItsEnd}) {
    SCOPED_TRACE(ending == Ending::LengthPastTheRange ? "length past the range"
                                                      : "chunked without its end");
    FetchFixture f;
    const std::string bytes = test::pattern_bytes(20 * MiB, 41);
    BrokenEndServer server(bytes, ending);
    const FileSpec spec{"broken-end", server.url(), bytes.size(), {"b.bin"}, std::nullopt};
    EXPECT_EQ(f.fetch(spec, 2).kind, Kind::Done);
    f.expect_target("b.bin", bytes);
    expect_every_byte_asked_once(server.ranges(), bytes.size());

    // An empty file answered with a body is not an empty file, whatever the framing.
    BrokenEndServer empty("", ending);
    const FileSpec claims_empty{"claims-empty", empty.url(), 0, {"e.bin"}, std::nullopt};
    EXPECT_EQ(f.fetch(claims_empty), failed("sizeMismatch", "expected an empty file"));
    EXPECT_FALSE(fs::exists(f.target("e.bin")));
  }
}

// Puts a file of another process at the target's name just before the finished file
// moves into place, as if it had appeared during the fetch.
class NameTakenAtTheMove final : public FileSystemWrapper {
 public:
  NameTakenAtTheMove(std::string name, std::string bytes)
      : FileSystemWrapper(real_file_system()), name_(std::move(name)), bytes_(std::move(bytes)) {}
  std::expected<void, int> place_at(int folder, const std::string& from,
                                    const std::string& to) override {
    if (to == name_ && !taken_) {
      taken_ = true;
      const int fd = ::openat(folder, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, bytes_.data(), bytes_.size()), static_cast<ssize_t>(bytes_.size()));
      ::close(fd);
    }
    return FileSystemWrapper::place_at(folder, from, to);
  }

 private:
  const std::string name_;
  const std::string bytes_;
  bool taken_ = false;
};

TEST(FetchFile, AFileThatTookTheNameMeanwhileIsKept) {
  const std::string theirs = "a file saved there during the download";
  const struct {
    const char* name;
    std::vector<std::string> free_names;  // what the job hands out, in order
    FetchOutcome outcome;
    const char* placed;  // where the download's bytes end up, if anywhere
  } cases[] = {
      {"the next free name", {"t (2).bin"}, {Kind::Done, 0, "", "", "t (2).bin"}, "t (2).bin"},
      {"no other name",
       {},
       failed("renameFailed", "move into place: File exists (os error 17)"),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchFixture f;
    const std::string bytes = test::pattern_bytes(MiB, 43);
    const FileSpec spec = f.serve("t.bin", bytes);
    NameTakenAtTheMove files("t.bin", theirs);
    std::size_t handed = 0;
    ::testing::internal::CaptureStderr();
    const FetchOutcome outcome = fetch_file(
        spec, f.target("t.bin"),
        FetchContext{*f.client, f.limiter, *f.network, f.permits, f.stop.get_token(), f.progress, 2,
                     false, &files, -1, [&]() -> std::optional<std::string> {
                       if (handed == c.free_names.size()) return std::nullopt;
                       return c.free_names[handed++];
                     }});
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, c.outcome);
    std::ifstream in(f.target("t.bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), theirs);
    if (c.placed != nullptr) {
      EXPECT_EQ(test::sha256_file(f.target(c.placed)), test::sha256_hex(bytes));
    }
  }
}

TEST(FetchFileHelpers, EtagsAndContentRanges) {
  EXPECT_EQ(strong_etag(std::string("  \"a\" ")), "\"a\"");
  EXPECT_EQ(strong_etag(std::string("W/\"a\"")), std::nullopt);
  EXPECT_EQ(strong_etag(std::string("  ")), std::nullopt);
  EXPECT_EQ(strong_etag(std::nullopt), std::nullopt);
  // No journal holds a longer one, so it counts as none.
  const std::string longest = "\"" + std::string(MAX_ETAG_BYTES - 2, 'e') + "\"";
  EXPECT_EQ(strong_etag(longest), longest);
  EXPECT_EQ(strong_etag("\"" + longest + "\""), std::nullopt);
  EXPECT_EQ(parse_content_range("bytes 0-9/10"), (ContentRange{0, 9, 10}));
  for (const char* bad :
       {"bytes 0-9", "bytes */10", "items 0-9/10", "bytes 0-x/10", "bytes -1-9/10", ""}) {
    EXPECT_EQ(parse_content_range(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qvrn

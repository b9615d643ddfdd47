// fetch_file on a file system that a test watches or upsets: what a kill costs at the last
// flush and at the hand-over, writeback before a flush, and partial files or targets whose
// names another process takes meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "download/file/fetch_file.hpp"
#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "platform/file_system.hpp"
#include "support/fetch_fixture.hpp"
#include "support/hashing.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using test::failed;
using test::Fault;
using test::FetchFixture;
using test::MiB;
using Kind = FetchOutcome::Kind;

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

}  // namespace
}  // namespace qvrn

// Power cuts during a download: the partial file and its journal are written through a
// file system that forgets whatever was not flushed, the power is cut at every flush and
// at random moments between them, and a new fetch on the real file system must end with
// the very bytes of the served file, taking over every chunk whose journal save had
// returned and fetching again what the cut lost. A chunk the journal names without its
// bytes on disk would come back as zeros and fail the digest, and so would a file moved
// into place before its bytes were flushed, alone or in a group committed together.
#include <iostream>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "download/file/fetch_file.hpp"
#include "download/job/commit_queue.hpp"
#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "platform/file_io.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/crash_file_system.hpp"
#include "support/hashing.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using test::CrashFileSystem;
using Cut = CrashFileSystem::Cut;
using Keep = CrashFileSystem::Keep;
using Kind = FetchOutcome::Kind;

using test::MiB;
// Four chunks, the last of one byte: three journal saves, the third rewriting the spare the
// second swapped out.
constexpr std::uint64_t FILE_SIZE = 24 * MiB + 1;
constexpr unsigned CONNECTIONS = 2;

// The chunks of every journal save that has returned: the save renamed (or swapped) its
// journal into place and then either flushed the folder or went on to something else.
class ConfirmedJournal final : public FileSystemWrapper {
 public:
  ConfirmedJournal(FileSystem& target, fs::path journal)
      : FileSystemWrapper(target), journal_(std::move(journal)) {}

  std::expected<void, int> rename_at(int folder, const std::string& from,
                                     const std::string& to) override {
    settle();
    auto done = FileSystemWrapper::rename_at(folder, from, to);
    if (done && to == journal_.filename()) {
      auto text = target().read_file(journal_);
      std::lock_guard lock(mutex_);
      if (text && *text) renamed_[std::this_thread::get_id()] = **text;
    }
    return done;
  }
  std::expected<void, int> exchange_at(int folder, const std::string& a,
                                       const std::string& b) override {
    settle();
    auto done = FileSystemWrapper::exchange_at(folder, a, b);
    if (done && (a == journal_.filename() || b == journal_.filename())) {
      auto text = target().read_file(journal_);
      std::lock_guard lock(mutex_);
      if (text && *text) renamed_[std::this_thread::get_id()] = **text;
    }
    return done;
  }
  std::expected<void, int> sync_folder(int folder) override {
    auto done = FileSystemWrapper::sync_folder(folder);
    if (done) settle();
    return done;
  }
  std::expected<std::size_t, int> write_at(int fd, std::string_view bytes,
                                           std::uint64_t offset) override {
    settle();
    return FileSystemWrapper::write_at(fd, bytes, offset);
  }
  std::expected<struct stat, int> fstat(int fd) override {
    settle();
    return FileSystemWrapper::fstat(fd);
  }
  std::set<std::uint32_t> confirmed() const {
    std::lock_guard lock(mutex_);
    return confirmed_;
  }

 private:
  // The calling thread's save, if it renamed a journal, has returned.
  void settle() {
    std::lock_guard lock(mutex_);
    auto renamed = renamed_.find(std::this_thread::get_id());
    if (renamed == renamed_.end()) return;
    confirmed_.merge(parse_journal(renamed->second).value().done);
    renamed_.erase(renamed);
  }

  const fs::path journal_;
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::string> renamed_;
  std::set<std::uint32_t> confirmed_;
};

// What a power-loss scenario fetches with: the fake cloud and what a job lends a fetch, and
// a fresh disk folder for each run.
class PowerLossBench {
 public:
  struct Result {
    std::size_t flushes = 0;
    std::size_t changes = 0;
  };

 protected:
  fs::path fresh_disk() {
    const fs::path disk = dir_.path() / ("disk-" + std::to_string(++scenario_));
    fs::create_directory(disk);
    return disk;
  }
  FetchContext context(std::atomic<std::uint64_t>& progress, FileSystem& files) {
    return FetchContext{*client_, limiter_,    *network_, permits_, stop_.get_token(),
                        progress, CONNECTIONS, false,     &files};
  }

  test::FakeCloud cloud_;

 private:
  test::TempDir dir_;
  std::shared_ptr<HttpClient> client_ = make_http_client(HttpClientConfig::for_downloads()).value();
  BandwidthLimiter limiter_{std::make_shared<SystemClock>()};
  std::shared_ptr<Connectivity> network_ =
      Connectivity::create(EventSink(std::make_shared<test::RecordingChannel>()));
  ConnectionPermits permits_{CONNECTIONS};
  std::stop_source stop_;
  int scenario_ = 0;
};

// Runs `scenario` once without a cut, which must make `flushes` flushes (any number when
// 0), then once at every cut for_each_power_cut plans from that run, and tells how many.
template <typename Scenario>
void cut_everywhere(Scenario& scenario, const std::string& what, std::size_t flushes = 0) {
  const PowerLossBench::Result plain = scenario.run(Cut{});
  ASSERT_GT(plain.flushes, 0u);
  if (flushes != 0) {
    ASSERT_EQ(plain.flushes, flushes);
  }
  const std::size_t cuts =
      test::for_each_power_cut(plain.flushes, plain.changes, test::RANDOM_POWER_CUTS,
                               test::POWER_CUT_SEED, [&](const Cut& cut, const std::string& where) {
                                 SCOPED_TRACE(where);
                                 scenario.run(cut);
                               });
  std::cout << "[ power    ] " << what << ": " << cuts << " power cuts simulated (" << plain.flushes
            << " flushes, " << plain.changes << " disk changes, seed " << test::POWER_CUT_SEED
            << ")\n";
}

class PowerLossDownload : public PowerLossBench {
 public:
  // Fetches the file onto a crash-simulating disk that cuts as `cut` says (or at the end),
  // then fetches it again on the real file system and checks the end.
  Result run(const Cut& cut) {
    const fs::path disk = fresh_disk();
    const fs::path target = disk / "file.bin";
    CrashFileSystem crash(disk, cut);
    ConfirmedJournal files(crash, journal_path(target));

    const FetchOutcome first = fetch(target, files);
    const Result result{crash.flushes(), crash.changes()};
    const std::set<std::uint32_t> confirmed = files.confirmed();
    crash.cut_power();

    // A file reported done is in place after the cut.
    if (first.kind == Kind::Done) {
      EXPECT_EQ(test::sha256_file(target), digest_) << "a finished file did not survive";
    }
    // Every journal on the disk still loads.
    if (auto text = read_whole_file(journal_path(target)); text && *text) {
      EXPECT_TRUE(parse_journal(**text).has_value()) << "a torn journal: " << **text;
    }

    const FetchOutcome again = fetch(target, real_file_system());
    if (fs::exists(target) && again.kind == Kind::Skipped) {
      EXPECT_EQ(test::sha256_file(target), digest_);
      return result;
    }
    EXPECT_EQ(again.kind, Kind::Done) << again.failure << ": " << again.message;
    EXPECT_EQ(test::sha256_file(target), digest_);
    EXPECT_FALSE(fs::exists(partial_path(target)));
    EXPECT_FALSE(fs::exists(journal_path(target)));
    // Nothing whose recording had returned is fetched again.
    std::uint64_t confirmed_bytes = 0;
    for (const std::uint32_t index : confirmed) {
      const ChunkBounds b = chunk_bounds(FILE_SIZE, plan_chunk_size(FILE_SIZE), index);
      confirmed_bytes += b.last - b.first + 1;
    }
    EXPECT_GE(again.resumed_bytes, confirmed_bytes) << "a recorded chunk was lost";
    return result;
  }

 private:
  FetchOutcome fetch(const fs::path& target, FileSystem& files) {
    std::atomic<std::uint64_t> progress{0};
    return fetch_file(spec_, target, context(progress, files));
  }

  const std::string bytes_ = test::pattern_bytes(FILE_SIZE, 15);
  const std::string digest_ = test::sha256_hex(bytes_);
  const FileSpec spec_{"f1", cloud_.add_file("file.bin", bytes_), FILE_SIZE, {"file.bin"}, "v1"};
};

TEST(DownloadPowerLoss, EveryCutResumesToTheSameBytesAndKeepsEveryRecordedChunk) {
  PowerLossDownload download;
  cut_everywhere(download, "download");
}

// Files fetched one after the other and handed over, then committed as one group, as a
// job commits the files its workers wrote.
class PowerLossGroup : public PowerLossBench {
 public:
  PowerLossGroup() {
    const std::uint64_t sizes[] = {100 * 1024, MiB + 7, 0, 3 * MiB};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::string name = "g" + std::to_string(i) + ".bin";
      bytes_.push_back(test::pattern_bytes(sizes[i], 40 + i));
      specs_.push_back(
          FileSpec{name, cloud_.add_file(name, bytes_.back()), sizes[i], {name}, std::nullopt});
    }
  }

  Result run(const Cut& cut) {
    const fs::path disk = fresh_disk();
    CrashFileSystem crash(disk, cut);
    std::vector<WrittenFile> group;
    for (const FileSpec& spec : specs_) {
      std::atomic<std::uint64_t> progress{0};
      FetchContext handing_over = context(progress, crash);
      handing_over.hand_over = [&](WrittenFile&& written) { group.push_back(std::move(written)); };
      fetch_file(spec, disk / spec.segments.back(), handing_over);
    }
    std::vector<FetchOutcome> reported;
    {
      FlushCrew crew(FLUSH_LANES);
      reported = commit_files(group, crash, &crew);
    }
    const Result result{crash.flushes(), crash.changes()};
    crash.cut_power();

    for (std::size_t i = 0; i < specs_.size(); ++i) {
      SCOPED_TRACE(specs_[i].id);
      const fs::path target = disk / specs_[i].segments.back();
      // Every file reported done survived the cut; no file is in place without its bytes.
      const auto at = std::ranges::find(group, target, &WrittenFile::target);
      if (at != group.end() && reported[at - group.begin()].kind == Kind::Done) {
        EXPECT_TRUE(fs::exists(target)) << "a file reported done did not survive";
      }
      if (fs::exists(target)) {
        EXPECT_EQ(test::sha256_file(target), test::sha256_hex(bytes_[i]))
            << "a file in place without its bytes";
      }
      std::atomic<std::uint64_t> progress{0};
      const FetchOutcome again =
          fetch_file(specs_[i], target, context(progress, real_file_system()));
      EXPECT_TRUE(again.kind == Kind::Done || again.kind == Kind::Skipped)
          << again.failure << ": " << again.message;
      EXPECT_EQ(test::sha256_file(target), test::sha256_hex(bytes_[i]));
      EXPECT_FALSE(fs::exists(partial_path(target)));
    }
    return result;
  }

 private:
  std::vector<std::string> bytes_;
  std::vector<FileSpec> specs_;
};

TEST(DownloadPowerLoss, AGroupIsNeverInPlaceBeforeItsBytesNorReportedDoneBeforeItsNames) {
  PowerLossGroup group;
  // Each file's own flush, and one for the folder they share.
  cut_everywhere(group, "group of 4", 5);
}

}  // namespace
}  // namespace qvrn

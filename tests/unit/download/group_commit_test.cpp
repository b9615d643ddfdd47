// Finished files committed in groups: a group's flushes run side by side and come before
// any of its moves, its folder is flushed once after them; in a job, the workers fetch on
// while written files wait for their group, as many as the commit queue holds and no more,
// and no file is in place before its flush nor reported done before its folder's flush.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "download/file/file_commit.hpp"
#include "download/job/commit_queue.hpp"
#include "download/job/job_threads.hpp"
#include "download/journal/download_journal.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Kind = FetchOutcome::Kind;
using namespace std::chrono_literals;

// Waits up to `limit` for `done`, looking every 10 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Lets no flush of a file through until `side_by_side` of them are under way at once (or 5 s
// passed); fails the flush of `failing`; tells what each move and folder flush found.
class GroupWitness final : public FileSystemWrapper {
 public:
  GroupWitness(std::size_t side_by_side, std::string failing)
      : FileSystemWrapper(real_file_system()),
        side_by_side_(side_by_side),
        failing_(std::move(failing)) {}

  std::expected<void, int> sync_full(int fd) override {
    {
      std::unique_lock lock(mutex_);
      ++arrived_;
      changed_.notify_all();
      met_ = changed_.wait_for(lock, 5s, [&] { return arrived_ >= side_by_side_; }) && met_;
    }
    auto st = target().fstat(fd);
    std::lock_guard lock(mutex_);
    if (st && names_.at(st->st_ino) == failing_) return std::unexpected(EIO);
    ++flushed_;
    return {};  // the real flush adds nothing here
  }
  std::expected<void, int> place_at(int folder, const std::string& from,
                                    const std::string& to) override {
    {
      std::lock_guard lock(mutex_);
      if (flushed_ + 1 != arrived_) moved_early_ = true;  // every flush but the failed one
    }
    auto moved = FileSystemWrapper::place_at(folder, from, to);
    std::lock_guard lock(mutex_);
    if (moved) ++moved_;
    return moved;
  }
  std::expected<void, int> sync_folder(int folder) override {
    std::lock_guard lock(mutex_);
    folder_flushes_.push_back(moved_);
    return FileSystemWrapper::sync_folder(folder);
  }

  void name(ino_t inode, std::string name) { names_[inode] = std::move(name); }
  bool met() const { return met_; }
  bool moved_early() const { return moved_early_; }
  std::vector<std::size_t> folder_flushes() const { return folder_flushes_; }

 private:
  const std::size_t side_by_side_;
  const std::string failing_;
  std::map<ino_t, std::string> names_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  std::size_t flushed_ = 0;
  std::size_t moved_ = 0;
  bool met_ = true;
  bool moved_early_ = false;
  std::vector<std::size_t> folder_flushes_;  // the files moved so far, at each
};

TEST(FileCommit, AGroupIsFlushedSideBySideThenMovedThenItsFolderFlushedOnce) {
  test::TempDir dir;
  constexpr std::size_t FILES = FLUSH_LANES;
  GroupWitness disk(FILES, "f3.bin");
  auto folder = ScopedDescriptor::open_folder(disk, dir.path()).value();
  std::vector<WrittenFile> group;
  for (std::size_t i = 0; i < FILES; ++i) {
    const fs::path target = dir.path() / ("f" + std::to_string(i) + ".bin");
    std::ofstream(partial_path(target)) << "bytes of " << i;
    const int fd = disk.open(partial_path(target), O_WRONLY, 0).value();
    const struct stat st = disk.fstat(fd).value();
    disk.name(st.st_ino, target.filename());
    group.push_back(WrittenFile{target.filename(), target, folder.fd(), fd, st.st_dev, st.st_ino});
  }
  std::vector<FetchOutcome> outcomes;
  {
    FlushCrew crew(FLUSH_LANES);
    outcomes = commit_files(group, disk, &crew);
  }
  EXPECT_TRUE(disk.met()) << "the group's flushes ran one after the other";
  EXPECT_FALSE(disk.moved_early()) << "a file moved before the group's flushes ended";
  // One folder flush, after every move.
  EXPECT_EQ(disk.folder_flushes(), std::vector<std::size_t>{FILES - 1});
  for (std::size_t i = 0; i < FILES; ++i) {
    const fs::path target = group[i].target;
    SCOPED_TRACE(target.filename().string());
    EXPECT_EQ(group[i].fd, -1) << "left open";
    if (i == 3) {
      EXPECT_EQ(outcomes[i], (FetchOutcome{Kind::Failed, 0, "diskWrite",
                                           "flush file: Input/output error (os error 5)"}));
      EXPECT_TRUE(fs::exists(partial_path(target)));  // kept for a later fetch
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(outcomes[i], (FetchOutcome{Kind::Done, 0}));
      std::ifstream in(target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                "bytes of " + std::to_string(i));
    }
  }
}

// Holds every flush of a written file until released; tells which moves came before their
// file's flush, and which names each folder flush made durable.
class HeldFlushes final : public FileSystemWrapper {
 public:
  HeldFlushes() : FileSystemWrapper(real_file_system()) {}

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  std::expected<void, int> sync_full(int fd) override {
    {
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [&] { return released_; });
    }
    auto st = target().fstat(fd);
    auto synced = FileSystemWrapper::sync_full(fd);
    std::lock_guard lock(mutex_);
    if (st && synced) flushed_.insert(st->st_ino);
    return synced;
  }
  std::expected<void, int> place_at(int folder, const std::string& from,
                                    const std::string& to) override {
    auto st = target().stat_at(folder, from);
    {
      std::lock_guard lock(mutex_);
      if (!st || !flushed_.contains(st->st_ino)) ++early_moves_;
    }
    auto moved = FileSystemWrapper::place_at(folder, from, to);
    std::lock_guard lock(mutex_);
    if (moved) moved_.insert(to);
    return moved;
  }
  std::expected<void, int> sync_folder(int folder) override {
    auto synced = FileSystemWrapper::sync_folder(folder);
    std::lock_guard lock(mutex_);
    ++folder_flushes_;
    if (synced) durable_.merge(moved_);
    return synced;
  }

  bool durable(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return durable_.contains(name);
  }
  int early_moves() const {
    std::lock_guard lock(mutex_);
    return early_moves_;
  }
  int folder_flushes() const {
    std::lock_guard lock(mutex_);
    return folder_flushes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::set<ino_t> flushed_;
  std::set<std::string> moved_;
  std::set<std::string> durable_;
  int early_moves_ = 0;
  int folder_flushes_ = 0;
};

// Keeps the job's events, and counts every file reported done before its name was durable.
class ReportWitness final : public EventChannel {
 public:
  explicit ReportWitness(const HeldFlushes& disk) : disk_(disk) {}
  void send(std::string line) override {
    const json event = json::parse(line);
    std::lock_guard lock(mutex_);
    if (event["event"] == "downloadFile") {
      ++files_;
      if (event["data"]["state"] == "done" && !disk_.durable(event["data"]["path"])) ++early_;
    }
    if (event["event"] == "downloadJob") job_ = event["data"];
  }
  int files() const {
    std::lock_guard lock(mutex_);
    return files_;
  }
  int early() const {
    std::lock_guard lock(mutex_);
    return early_;
  }
  json job() const {
    std::lock_guard lock(mutex_);
    return job_;
  }

 private:
  const HeldFlushes& disk_;
  mutable std::mutex mutex_;
  int files_ = 0;
  int early_ = 0;
  json job_;
};

TEST(DownloadJob, WorkersFetchOnWhileTheirFilesAwaitTheirGroupsFlush) {
  test::FakeCloud cloud;
  test::TempDir dir;
  HeldFlushes disk;
  auto witness = std::make_shared<ReportWitness>(disk);
  EventSink events(witness);
  auto threads = std::make_shared<ThreadTracker>();
  DownloadEnvironment environment{events,
                                  std::make_shared<BandwidthLimits>(),
                                  Connectivity::create(events),
                                  std::make_shared<TargetRegistry>(),
                                  threads,
                                  &disk};
  constexpr unsigned CONNECTIONS = 4;  // and as many workers
  constexpr std::size_t FILES = COMMIT_GROUP_FILES + CONNECTIONS + 3;
  std::vector<std::string> bytes;
  std::vector<FileSpec> specs;
  for (std::size_t i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    bytes.push_back(test::pattern_bytes(1000 + i, i));
    specs.push_back(
        FileSpec{name, cloud.add_file(name, bytes.back()), bytes.back().size(), {name}, {}});
  }
  auto job = std::make_shared<DownloadJob>(
      JobSettings{"dl-1", dir.str(), CONNECTIONS, false,
                  start_download_folder(dir.str(), disk).value()},
      make_http_client(HttpClientConfig::for_downloads()).value(), environment);
  ASSERT_TRUE(job->add_files(specs, false).has_value());
  ASSERT_TRUE(start_job_threads(job, start_detached_thread).has_value());

  // The first group waits for its flush; the workers fetch on until the queue is full and
  // each of them holds one more written file.
  const auto fetched = [&] { return cloud.requests("get").size(); };
  const std::size_t most = COMMIT_GROUP_FILES + CONNECTIONS;
  EXPECT_TRUE(eventually([&] { return fetched() >= most; }))
      << "the workers waited for the flush: " << fetched() << " files fetched";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fetched(), most) << "more files written than the commit queue holds";
  for (const FileSpec& spec : specs) {
    EXPECT_FALSE(fs::exists(dir.path() / spec.id)) << spec.id << " is in place before its flush";
  }
  EXPECT_EQ(witness->files(), 0) << "a file was reported before its flush";

  disk.release();
  ASSERT_TRUE(eventually([&] { return !witness->job().is_null(); }));
  EXPECT_EQ(witness->job()["filesDone"], FILES);
  for (std::size_t i = 0; i < FILES; ++i) {
    EXPECT_EQ(test::sha256_file(dir.path() / specs[i].id), test::sha256_hex(bytes[i]));
  }
  EXPECT_EQ(disk.early_moves(), 0) << "a file moved into place before its flush";
  EXPECT_EQ(witness->early(), 0) << "a file reported done before its folder's flush";
  // A folder flush per group, not per file.
  EXPECT_LT(disk.folder_flushes(), 10);
  EXPECT_TRUE(threads->wait_until_idle(5s));
}

}  // namespace
}  // namespace qvrn

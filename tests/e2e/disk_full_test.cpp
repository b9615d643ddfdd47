// A full disk, on a small filesystem of the test's own: a download that fills it fails its
// file with diskFull, keeps what it fetched and resumes once space is freed; an upload
// whose journal cannot grow fails with journalFailed and keeps every part it recorded;
// meanwhile another client is answered as usual.
//
// The filesystem is mounted in a private mount namespace of this test process (a tmpfs
// with a size, or an ext4 image with 1 KiB blocks on a loop device), which needs root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/running_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"
#include "upload/journal/upload_journal.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// JWT-shaped: {"exp":1900000000,"sub":"user-7"}.

// Why this process cannot mount a filesystem of its own ("" when it can). The first call
// moves the calling thread (the one that runs the tests and starts the agents) into a
// private mount namespace, so that nothing mounted here is seen outside.
std::string private_mounts_refused() {
  static const std::string reason = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    return "";
  }();
  return reason;
}

class SmallFilesystem {
 public:
  enum class Kind { Tmpfs, Ext4SmallBlocks };

  SmallFilesystem(Kind kind, std::uint64_t size) : mount_point_(dir_.path() / "mnt") {
    refused_ = private_mounts_refused();
    if (!refused_.empty()) return;
    fs::create_directories(mount_point_);
    if (kind == Kind::Tmpfs) {
      const std::string options = "size=" + std::to_string(size) + ",mode=0755";
      if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        refused_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
      }
    } else {
      const fs::path image = dir_.path() / "fs.img";
      std::ofstream(image).close();
      fs::resize_file(image, size);
      const std::string make =
          "mkfs.ext4 -q -F -b 1024 -m 0 -O ^has_journal '" + image.string() + "' >/dev/null 2>&1";
      if (std::system(make.c_str()) != 0) {
        refused_ = "mkfs.ext4 failed (is e2fsprogs installed?)";
        return;
      }
      const std::string mount =
          "mount -o loop '" + image.string() + "' '" + mount_point_.string() + "' >/dev/null 2>&1";
      if (std::system(mount.c_str()) != 0) {
        refused_ = "cannot loop-mount an image (no loop devices here?)";
        return;
      }
    }
    mounted_ = true;
  }

  ~SmallFilesystem() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  const std::string& refused() const { return refused_; }
  const fs::path& path() const { return mount_point_; }

  // Takes every free byte with a filler file.
  void fill() {
    const fs::path filler = mount_point_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(64 * 1024, 'f');
    for (std::size_t piece = block.size(); piece > 0; piece /= 4) {
      while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
      }
    }
    ::fsync(fd);
    ::close(fd);
  }
  void free_space() { fs::remove(mount_point_ / "filler"); }

 private:
  TempDir dir_;
  fs::path mount_point_;
  std::string refused_;
  bool mounted_ = false;
};

// A second client that asks for the status over and over while the test runs, and
// remembers any request that went unanswered.
class StatusWatcher {
 public:
  explicit StatusWatcher(RunningAgent& agent) : client_(agent.greeted_client()) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const json reply = client_->request("status");
        if (reply.is_null() || !reply.value("ok", false)) ++failures_;
        ++answered_;
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~StatusWatcher() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  int answered() const { return answered_.load(); }
  int failures() const { return failures_.load(); }

 private:
  std::unique_ptr<ProtocolClient> client_;
  std::atomic<int> answered_{0};
  std::atomic<int> failures_{0};
  std::jthread thread_;
};

template <typename Predicate>
bool wait_until(Predicate done, std::chrono::seconds timeout = 30s) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

json ok(ProtocolClient& client, const std::string& method, json params) {
  json reply = client.request(method, std::move(params));
  EXPECT_TRUE(reply.value("ok", false)) << method << ": " << reply.dump();
  return reply.contains("result") ? reply["result"] : json();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DiskFull, ADownloadThatFillsTheDiskKeepsWhatItFetchedAndResumesOnceSpaceIsFreed) {
  SmallFilesystem small(SmallFilesystem::Kind::Tmpfs, 40 * MiB);
  if (!small.refused().empty()) GTEST_SKIP() << small.refused();
  FakeCloud cloud;
  const std::string bytes = pattern_bytes(20 * MiB + 5, 71);
  const std::string url = cloud.add_file("big.bin", bytes);
  const fs::path target = small.path() / "downloads" / "big.bin";
  RunningAgent agent;
  auto client = agent.greeted_client();
  StatusWatcher watcher(agent);
  const json request{
      {"targetDir", (small.path() / "downloads").string()},
      {"connections", 1},
      {"files",
       {{{"id", "big"}, {"url", url}, {"size", bytes.size()}, {"relativePath", "big.bin"}}}}};
  ok(*client, "setBandwidthLimit", {{"downloadBytesPerSec", 8 * MiB}});
  ok(*client, "downloadStart", request);

  // Once the first chunk is journalled, the disk is made full: the next journal save fails.
  auto journalled = [&] {
    auto journal = parse_journal(read_all(journal_path(target)));
    return journal ? journal->done : std::set<std::uint32_t>{};
  };
  ASSERT_TRUE(wait_until([&] { return !journalled().empty(); }));
  small.fill();
  auto failed = client->next_event("downloadFile", 30s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["data"]["state"], "failed") << failed->dump();
  EXPECT_EQ((*failed)["data"]["error"]["code"], "diskFull") << failed->dump();
  EXPECT_TRUE(agent.process().wait_for_log("download big failed: diskFull: "));

  // The partial file and its journal stay, and every chunk the journal names is right.
  const auto kept = journalled();
  ASSERT_FALSE(kept.empty());
  ASSERT_EQ(fs::file_size(partial_path(target)), bytes.size());
  const std::string partial = read_all(partial_path(target));
  const std::uint64_t chunk = plan_chunk_size(bytes.size());
  std::uint64_t kept_bytes = 0;
  for (auto index : kept) {
    const auto b = chunk_bounds(bytes.size(), chunk, index);
    EXPECT_EQ(partial.compare(b.first, b.last + 1 - b.first, bytes, b.first, b.last + 1 - b.first),
              0)
        << "chunk " << index;
    kept_bytes += b.last + 1 - b.first;
  }

  small.free_space();
  ok(*client, "downloadStart", request);
  auto done = client->next_event("downloadFile", 30s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["data"]["state"], "done") << done->dump();
  EXPECT_EQ((*done)["data"]["resumedBytes"], kept_bytes);
  EXPECT_EQ(sha256_file(target), sha256_hex(bytes));
  EXPECT_FALSE(fs::exists(journal_path(target)));

  watcher.stop();
  EXPECT_GT(watcher.answered(), 0);
  EXPECT_EQ(watcher.failures(), 0);
}

TEST(DiskFull, AnUploadWhoseJournalCannotGrowFailsAndKeepsEveryRecordedPart) {
  // 1 KiB blocks: the part file needs a new block after about nineteen lines.
  SmallFilesystem small(SmallFilesystem::Kind::Ext4SmallBlocks, 8 * MiB);
  if (!small.refused().empty()) GTEST_SKIP() << small.refused();
  FakeCloud cloud;
  TempDir sources;
  const std::string bytes = pattern_bytes(26 * PART - 321, 72);
  const fs::path source = sources.path() / "large.bin";
  std::ofstream(source, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const fs::path journals = small.path() / "data" / "uploads";
  RunningAgent agent({"--data-dir", (small.path() / "data").string()});
  auto client = agent.greeted_client();
  StatusWatcher watcher(agent);
  ok(*client, "setSession", session_for(cloud));
  ok(*client, "setBandwidthLimit", {{"uploadBytesPerSec", 40 * MiB}});
  const json started = ok(
      *client, "startUpload",
      {{"path", source.string()}, {"projectId", PROJECT}, {"partBytes", PART}, {"concurrency", 1}});
  const std::string id = started["uploadId"];
  auto recorded = [&] {
    auto journal = load_upload_journal(journals, id);
    return journal && *journal ? (*journal)->parts : std::map<std::uint32_t, std::string>{};
  };
  ASSERT_TRUE(wait_until([&] { return recorded().size() >= 2; }));
  small.fill();

  std::optional<json> failed;
  while (auto event = client->next_event("uploadState", 30s)) {
    if ((*event)["data"]["state"] == "failed") {
      failed = event;
      break;
    }
  }
  ASSERT_TRUE(failed.has_value());
  const json& error = (*failed)["data"]["error"];
  EXPECT_EQ(error["code"], "journalFailed") << failed->dump();
  EXPECT_NE(error["message"].get<std::string>().find("sent but not recorded: No space left"),
            std::string::npos)
      << failed->dump();
  EXPECT_EQ(error["resumable"], true);

  // Every part the journal recorded is stored under that ETag, and the journal loads.
  const auto kept = recorded();
  ASSERT_GE(kept.size(), 2u);
  auto loaded = load_upload_journal(journals, id);
  ASSERT_TRUE(loaded && *loaded);
  const auto stored = cloud.upload(*(*loaded)->header.server_file_id);
  ASSERT_TRUE(stored.has_value());
  for (const auto& [n, etag] : kept) {
    ASSERT_TRUE(stored->parts.contains(n)) << n;
    EXPECT_EQ(stored->parts.at(n).etag, etag) << n;
  }

  small.free_space();
  const std::size_t mark = cloud.requests().size();
  ok(*client, "resumeUpload", {{"uploadId", id}});
  std::optional<json> ended;
  while (auto event = client->next_event("uploadState", 30s)) {
    const std::string state = (*event)["data"]["state"];
    if (state == "completed" || state == "failed") {
      ended = event;
      break;
    }
  }
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ((*ended)["data"]["state"], "completed") << ended->dump();
  std::size_t puts_after = 0;
  const auto all = cloud.requests();
  for (std::size_t i = mark; i < all.size(); ++i) {
    if (all[i].route != "put") continue;
    ++puts_after;
    EXPECT_FALSE(kept.contains(*all[i].part)) << "recorded part " << *all[i].part << " sent again";
  }
  EXPECT_EQ(puts_after, 26 - kept.size());
  const auto completed = cloud.upload(*(*loaded)->header.server_file_id);
  ASSERT_TRUE(completed && completed->completed);
  EXPECT_EQ(sha256_file(completed->assembled), sha256_hex(bytes));

  watcher.stop();
  EXPECT_GT(watcher.answered(), 0);
  EXPECT_EQ(watcher.failures(), 0);
}

}  // namespace
}  // namespace qvrn::test

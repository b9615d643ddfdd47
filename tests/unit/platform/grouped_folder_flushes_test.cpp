// The layer under the upload journal: folder flushes asked for together are done once for
// all, never by a flush that began before a caller asked.
#include "platform/grouped_folder_flushes.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real file system, whose folder flushes can be held inside until the test lets them
// go, and which counts those that reached it.
class HeldFileSystem final : public FileSystemWrapper {
 public:
  HeldFileSystem() : FileSystemWrapper(real_file_system()) {}

  std::expected<void, int> sync_directory(const fs::path& folder) override {
    const int number = enter();
    if (number == fail_flush_) return std::unexpected(EIO);
    return target().sync_directory(folder);
  }

  // Flushes that reached this layer.
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // From now on every flush waits inside until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `n` flushes have entered.
  void wait_for_entered(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  void fail_flush(int number) { fail_flush_ = number; }

 private:
  int enter() {
    std::unique_lock lock(mutex_);
    const int number = ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return number;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool held_ = false;
  std::atomic<int> fail_flush_{0};
};

void wait_for_waiting(GroupedFolderFlushes& layer, const fs::path& folder, std::size_t n) {
  while (layer.waiting(folder) < n) std::this_thread::sleep_for(1ms);
}

TEST(GroupedFolderFlushes, CallersThatAskDuringAFlushShareTheNextOneAndItsError) {
  test::TempDir dir;
  HeldFileSystem inner;
  GroupedFolderFlushes layer(inner);

  for (const bool next_fails : {false, true}) {
    SCOPED_TRACE(next_fails ? "the shared flush fails" : "the shared flush succeeds");
    const int before = inner.entered();
    inner.hold();
    std::expected<void, int> first;
    std::thread running([&] { first = layer.sync_directory(dir.path()); });
    inner.wait_for_entered(before + 1);

    // Three callers ask while that flush runs: it may have begun before their changes.
    if (next_fails) inner.fail_flush(before + 2);
    std::vector<std::expected<void, int>> results(3);
    std::vector<int> entered_at_return(3, 0);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < results.size(); ++i) {
      callers.emplace_back([&, i] {
        results[i] = layer.sync_directory(dir.path());
        entered_at_return[i] = inner.entered();
      });
    }
    wait_for_waiting(layer, dir.path(), 3);
    EXPECT_EQ(inner.entered(), before + 1);
    inner.release();
    running.join();
    for (auto& caller : callers) caller.join();

    EXPECT_TRUE(first.has_value());
    EXPECT_EQ(inner.entered(), before + 2);  // one more flush served all three
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(entered_at_return[i], before + 2);
      if (next_fails) {
        ASSERT_FALSE(results[i].has_value());
        EXPECT_EQ(results[i].error(), EIO);
      } else {
        EXPECT_TRUE(results[i].has_value());
      }
    }
    inner.fail_flush(0);
  }
  // A caller alone flushes at once, and a failure before it is not its failure.
  const int before = inner.entered();
  EXPECT_TRUE(layer.sync_directory(dir.path()).has_value());
  EXPECT_EQ(inner.entered(), before + 1);
}

}  // namespace
}  // namespace qvrn

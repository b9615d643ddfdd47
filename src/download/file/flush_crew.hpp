// A few threads that flush files side by side, kept for a run of commits: a flush mostly
// waits for the disk, and the disk serves many waiting flushes at once far sooner than one
// after the other, while starting threads for every commit would cost more than it saves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qvrn {

class FlushCrew {
 public:
  // At most `lanes` calls at once, the caller's included.
  explicit FlushCrew(unsigned lanes) : lanes_(lanes) {}
  // Ends and joins the crew's threads.
  ~FlushCrew();
  FlushCrew(const FlushCrew&) = delete;
  FlushCrew& operator=(const FlushCrew&) = delete;

  // Calls work(i) for every i below `count`, on the calling thread and the crew's (started
  // on first need; where a thread cannot start, the others do its share), and returns once
  // every call has returned. One caller at a time.
  void for_each(std::size_t count, const std::function<void(std::size_t)>& work);

 private:
  void lane();
  // Takes and runs calls until none is left; `lock` is held on entry and on return.
  void take_calls(std::unique_lock<std::mutex>& lock);

  const unsigned lanes_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t running_ = 0;  // calls under way
  bool ending_ = false;
};

}  // namespace qvrn

/*
 * Takes written files from fetching threads and commits them in groups on the thread that calls
 * run(). hand_over() queues a file, blocking while files_ and bytes_ leave no room for it. run()
 * empties the queue under the lock, commits and reports without it, then lowers both counts, which
 * lets waiting hand-overs and drain() go on.
 */
#include "download/job/commit_queue.hpp"

#include <iterator>
#include <vector>

namespace qvrn {

bool CommitQueue::room_for(const WrittenFile& file) const {
  // With nothing awaiting commit any file is taken, or one above the byte limit would wait
  // forever. Otherwise 5 MiB held and 3 MiB more just fit into the 8 MiB.
  if (files_ == 0) return true;
  return files_ < COMMIT_GROUP_FILES && bytes_ + file.unrecorded_bytes <= COMMIT_GROUP_BYTES;
}

void CommitQueue::hand_over(WrittenFile file, Report report) {
  bool wake;
  {
    std::unique_lock lock(mutex_);
    if (!room_for(file)) {
      ++waiting_;
      to_commit_.notify_one();  // a group still gathering goes now
      reported_.wait(lock, [&] { return room_for(file); });
      --waiting_;
    }
    ++files_;
    bytes_ += file.unrecorded_bytes;
    queued_.push_back(Entry{std::move(file), std::move(report)});
    // A group's first file starts its gathering, a full one ends it; a file in between
    // waits for the gathering's end like the others.
    wake = queued_.size() == 1 || queued_.size() >= COMMIT_GROUP_FILES;
  }
  if (wake) to_commit_.notify_one();
}

void CommitQueue::run() {
  FlushCrew crew(FLUSH_LANES);
  while (true) {
    std::vector<Entry> group;
    {
      std::unique_lock lock(mutex_);
      to_commit_.wait(lock, [&] { return !queued_.empty() || closed_; });
      if (queued_.empty()) return;  // closed, and nothing awaits commit
      to_commit_.wait_for(lock, COMMIT_GATHER, [&] {
        return closed_ || waiting_ > 0 || queued_.size() >= COMMIT_GROUP_FILES;
      });
      group.assign(std::make_move_iterator(queued_.begin()),
                   std::make_move_iterator(queued_.end()));
      queued_.clear();
    }
    std::vector<WrittenFile> files;
    files.reserve(group.size());
    for (Entry& entry : group) files.push_back(std::move(entry.file));
    const std::vector<FetchOutcome> outcomes = commit_files(files, disk_, &crew);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
      group[i].report(outcomes[i]);
      bytes += files[i].unrecorded_bytes;
    }
    {
      // The counts fall only after every report of the group has returned, so once drain()
      // returns, each file handed over before it has had its outcome reported.
      std::lock_guard lock(mutex_);
      files_ -= outcomes.size();
      bytes_ -= bytes;
    }
    reported_.notify_all();
  }
}

void CommitQueue::drain() {
  std::unique_lock lock(mutex_);
  reported_.wait(lock, [&] { return files_ == 0; });
}

void CommitQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  to_commit_.notify_one();
}

}  // namespace qvrn

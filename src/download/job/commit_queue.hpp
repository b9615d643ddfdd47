// The files of one download job whose bytes are all written, on their way into place.
//
// A worker hands a written file over and goes on fetching the next one; one thread takes
// whatever has gathered and commits it as a group (commit_files: flushed side by side,
// moved into place, one flush per folder), then reports each file's outcome. So many small
// files share their flushes, and a fetch never waits for the disk's. A group gathers for
// at most COMMIT_GATHER after its first file (less when it is full or a worker waits for
// room): when commits keep up with the workers, groups of one file would cost a folder
// flush each.
//
// What awaits commit is in no journal and not yet in place: a kill loses it. So a job holds
// at most COMMIT_GROUP_FILES such files and COMMIT_GROUP_BYTES of their bytes that no journal
// names (one file alone may hold more: the last chunk of a file above 32 GiB, whose chunks
// are larger). A worker whose file would go beyond that waits, its connection still taken,
// until the group being committed is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "download/file/file_commit.hpp"

namespace qvrn {

inline constexpr std::size_t COMMIT_GROUP_FILES = 64;
// One chunk of every file up to 32 GiB (plan_chunk_size).
inline constexpr std::uint64_t COMMIT_GROUP_BYTES = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds COMMIT_GATHER{5};
// How many files of a group are flushed at once.
inline constexpr unsigned FLUSH_LANES = 8;

class CommitQueue {
 public:
  // Called once per file, on the committing thread, with its outcome (Done or Failed).
  using Report = std::function<void(const FetchOutcome&)>;

  explicit CommitQueue(FileSystem& disk) : disk_(disk) {}

  // Waits until the files awaiting commit leave room for `file` (at once when none await),
  // then queues it.
  void hand_over(WrittenFile file, Report report);
  // The committing thread: commits what has gathered, group after group, until close()
  // was called and nothing awaits commit.
  void run();
  // Waits until nothing awaits commit.
  void drain();
  // Lets run() return once nothing awaits commit.
  void close();

 private:
  struct Entry {
    WrittenFile file;
    Report report;
  };
  bool room_for(const WrittenFile& file) const;  // lock held

  FileSystem& disk_;
  std::mutex mutex_;
  // The committing thread is woken only when it has something to do: the first file of a
  // group, a full group, a hand-over waiting for room, or the close. Hand-overs and drain()
  // wait on `reported_`, which every committed group signals.
  std::condition_variable to_commit_;
  std::condition_variable reported_;
  std::deque<Entry> queued_;  // handed over, not yet taken into a group
  std::size_t files_ = 0;     // handed over and not yet reported
  std::uint64_t bytes_ = 0;   // their unrecorded bytes
  bool closed_ = false;
  std::size_t waiting_ = 0;  // hand-overs waiting for room
};

}  // namespace qvrn

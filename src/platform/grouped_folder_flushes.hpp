// A file system layer for a folder that many threads change at once, such as the upload
// journal's: flushes of the folder asked for together are done once for all of them.
//
// A folder flush (sync_directory) makes durable every change made in the folder before it
// began, whoever made it. So a caller never starts one while another of the same folder
// runs: it waits for that one to end, and the next flush, which begins after every caller
// waiting for it asked, serves them all. Each caller still returns only once a flush that
// began after its call has ended, with that flush's error if it failed. A thousand uploads
// started together ask for three thousand flushes of the journal folder; those that ask
// while one runs share the next.
//
// Every other call is forwarded as it is. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/file_system.hpp"

namespace qvrn {

class GroupedFolderFlushes : public FileSystemWrapper {
 public:
  // `target` must outlive the layer.
  explicit GroupedFolderFlushes(FileSystem& target) : FileSystemWrapper(target) {}

  std::expected<void, int> sync_directory(const std::filesystem::path& folder) override;

  // Callers now waiting for a flush of `folder` to end (for tests).
  std::size_t waiting(const std::filesystem::path& folder);

 private:
  // The flushes of one folder, numbered from 1 in the order they begin.
  struct Flushes {
    std::uint64_t begun = 0;
    std::uint64_t ended = 0;  // every flush up to this one has ended
    bool running = false;
    std::size_t waiting = 0;
    std::uint64_t failed = 0;  // the last flush that failed, and its error
    int error = 0;
  };

  std::mutex flush_mutex_;
  std::condition_variable flush_ended_;
  std::map<std::filesystem::path, Flushes> flushes_;
};

}  // namespace qvrn

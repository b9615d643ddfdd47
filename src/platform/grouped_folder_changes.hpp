// A file system layer for a folder that many threads change at once, such as the upload
// journal's: changes to its names take turns, and flushes of it asked for together are
// done once for all of them.
//
// Creating, renaming and removing a name each take the folder's own lock in the kernel,
// and while one thread holds it the others spin on it: with a dozen threads journalling
// side by side, most of the agent's processor time went to that spinning. Through this
// layer such a change first takes a lock of the layer's own, on which the others sleep.
// The changes: open and open_at with O_CREAT, rename, rename_at, place_at, exchange_at,
// remove, remove_at and make_directory.
//
// A folder flush (sync_directory) makes durable every change made in the folder before it
// began, whoever made it. So a caller never starts one while another of the same folder
// runs: it waits for that one to end, and the next flush, which begins after every caller
// waiting for it asked, serves them all. Each caller still returns only once a flush that
// began after its call has ended, with that flush's error if it failed.
//
// Every other call is forwarded as it is. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/file_system.hpp"

namespace qvrn {

class GroupedFolderChanges : public FileSystemWrapper {
 public:
  // `target` must outlive the layer.
  explicit GroupedFolderChanges(FileSystem& target) : FileSystemWrapper(target) {}

  std::expected<int, int> open(const std::filesystem::path& path, int flags, mode_t mode) override;
  std::expected<int, int> open_at(int folder, const std::string& name, int flags,
                                  mode_t mode) override;
  std::expected<void, int> rename(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override;
  std::expected<void, int> rename_at(int folder, const std::string& from,
                                     const std::string& to) override;
  std::expected<void, int> place_at(int folder, const std::string& from,
                                    const std::string& to) override;
  std::expected<void, int> exchange_at(int folder, const std::string& a,
                                       const std::string& b) override;
  std::expected<void, int> remove(const std::filesystem::path& path) override;
  std::expected<void, int> remove_at(int folder, const std::string& name) override;
  std::expected<void, int> make_directory(const std::filesystem::path& path, mode_t mode) override;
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

  std::mutex change_;  // held across each change of a name
  std::mutex flush_mutex_;
  std::condition_variable flush_ended_;
  std::map<std::filesystem::path, Flushes> flushes_;
};

}  // namespace qvrn

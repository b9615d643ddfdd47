/*
 * Puts two independent locks in front of the target file system. The name changes below hold
 * change_ for the whole of the target's call, so they run one at a time, whichever folder they
 * touch. sync_directory uses flush_mutex_ only for its counters and releases it while the target
 * flushes, so a slow flush holds up neither name changes nor flushes of other folders.
 */
#include "platform/grouped_folder_changes.hpp"

#include <fcntl.h>

namespace qvrn {

std::expected<int, int> GroupedFolderChanges::open(const std::filesystem::path& path, int flags,
                                                   mode_t mode) {
  // Without O_CREAT an open adds no name, so it skips the lock and runs beside others.
  if ((flags & O_CREAT) == 0) return target().open(path, flags, mode);
  std::lock_guard lock(change_);
  return target().open(path, flags, mode);
}

std::expected<int, int> GroupedFolderChanges::open_at(int folder, const std::string& name,
                                                      int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0) return target().open_at(folder, name, flags, mode);
  std::lock_guard lock(change_);
  return target().open_at(folder, name, flags, mode);
}

std::expected<void, int> GroupedFolderChanges::rename(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  std::lock_guard lock(change_);
  return target().rename(from, to);
}

std::expected<void, int> GroupedFolderChanges::rename_at(int folder, const std::string& from,
                                                         const std::string& to) {
  std::lock_guard lock(change_);
  return target().rename_at(folder, from, to);
}

// The target may need several system calls for this, as the Linux one does when it falls back to a
// hard link. The lock spans them all, so no rename or removal through this layer comes in between.
std::expected<void, int> GroupedFolderChanges::place_at(int folder, const std::string& from,
                                                        const std::string& to) {
  std::lock_guard lock(change_);
  return target().place_at(folder, from, to);
}

std::expected<void, int> GroupedFolderChanges::exchange_at(int folder, const std::string& a,
                                                           const std::string& b) {
  std::lock_guard lock(change_);
  return target().exchange_at(folder, a, b);
}

std::expected<void, int> GroupedFolderChanges::remove(const std::filesystem::path& path) {
  std::lock_guard lock(change_);
  return target().remove(path);
}

std::expected<void, int> GroupedFolderChanges::remove_at(int folder, const std::string& name) {
  std::lock_guard lock(change_);
  return target().remove_at(folder, name);
}

std::expected<void, int> GroupedFolderChanges::make_directory(const std::filesystem::path& path,
                                                              mode_t mode) {
  std::lock_guard lock(change_);
  return target().make_directory(path, mode);
}

std::expected<void, int> GroupedFolderChanges::sync_directory(const std::filesystem::path& folder) {
  std::unique_lock lock(flush_mutex_);
  // The reference stays valid while the lock is released, because map entries do not move and none
  // is erased. Folders are told apart by the path as written, so two spellings of one folder are
  // flushed separately.
  Flushes& flushes = flushes_[folder];
  // The first flush that begins from now on; one running now may have begun before this
  // caller's changes were made.
  const std::uint64_t wanted = flushes.begun + 1;
  // Say flush 3 is running, so begun is 3 and ended is 2. Two callers arrive and both want 4. When
  // 3 ends, both wake and find 3 < 4; one starts flush 4 and the other waits again. Once ended is
  // 4, both return.
  while (flushes.ended < wanted) {
    if (flushes.running) {
      ++flushes.waiting;
      flush_ended_.wait(lock);
      --flushes.waiting;
      // Waking proves nothing by itself: the condition is shared by all folders, and another
      // caller may already have started the next flush.
      continue;
    }
    flushes.running = true;
    const std::uint64_t mine = ++flushes.begun;
    // Released so that later callers can register while the flush runs; the running flag keeps
    // them from starting a second one for this folder.
    lock.unlock();
    const auto flushed = target().sync_directory(folder);
    lock.lock();
    flushes.running = false;
    flushes.ended = mine;
    if (!flushed) {
      // A later success does not clear this. If flush 4 fails and 5 succeeds, a caller that wanted
      // 4 but wakes late still gets the error, while one that wanted 5 does not.
      flushes.failed = mine;
      flushes.error = flushed.error();
    }
    flush_ended_.notify_all();
  }
  // Flushes end one after another, so those from `wanted` to `ended` are what served this
  // caller: the failure of any of them is its failure.
  if (flushes.failed >= wanted) return std::unexpected(flushes.error);
  return {};
}

std::size_t GroupedFolderChanges::waiting(const std::filesystem::path& folder) {
  std::lock_guard lock(flush_mutex_);
  // Looks the folder up without adding it, so one never flushed gives 0. The caller that runs the
  // flush is not counted.
  const auto found = flushes_.find(folder);
  return found == flushes_.end() ? 0 : found->second.waiting;
}

}  // namespace qvrn

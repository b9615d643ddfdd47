#include "platform/grouped_folder_flushes.hpp"

namespace qvrn {

std::expected<void, int> GroupedFolderFlushes::sync_directory(const std::filesystem::path& folder) {
  std::unique_lock lock(flush_mutex_);
  Flushes& flushes = flushes_[folder];
  // The first flush that begins from now on; one running now may have begun before this
  // caller's changes were made.
  const std::uint64_t wanted = flushes.begun + 1;
  while (flushes.ended < wanted) {
    if (flushes.running) {
      ++flushes.waiting;
      flush_ended_.wait(lock);
      --flushes.waiting;
      continue;
    }
    flushes.running = true;
    const std::uint64_t mine = ++flushes.begun;
    lock.unlock();
    const auto flushed = target().sync_directory(folder);
    lock.lock();
    flushes.running = false;
    flushes.ended = mine;
    if (!flushed) {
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

std::size_t GroupedFolderFlushes::waiting(const std::filesystem::path& folder) {
  std::lock_guard lock(flush_mutex_);
  const auto found = flushes_.find(folder);
  return found == flushes_.end() ? 0 : found->second.waiting;
}

}  // namespace qvrn

#include "download/job/job_leftovers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "log/log.hpp"
#include "platform/os_error.hpp"

namespace qvrn {

namespace fs = std::filesystem;

void JobLeftovers::note(const std::string& file_id, const fs::path& target, int folder,
                        const std::vector<FileIdentity>& left_behind, FileSystem& files) {
  if (left_behind.empty() || folder < 0) return;
  auto st = files.fstat(folder);
  if (!st) return;
  const FileIdentity where{st->st_dev, st->st_ino};
  std::lock_guard lock(mutex_);
  Left& left = left_[file_id];
  // Another folder under the target's path: what the file left in the one before is not
  // reached through this one.
  if (left.target != target || left.folder != where) left = Left{target, where, {}};
  for (const FileIdentity& id : left_behind) {
    if (std::ranges::find(left.files, id) == left.files.end()) left.files.push_back(id);
  }
}

void JobLeftovers::forget(const std::string& file_id) {
  std::lock_guard lock(mutex_);
  left_.erase(file_id);
}

std::uint64_t JobLeftovers::remove_all(const std::string& target_dir, TargetRegistry& targets,
                                       FileSystem& files) {
  std::map<std::string, Left> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(left_);
  }
  std::uint64_t removed = 0;
  for (const auto& [file_id, left] : taken) {
    removed += remove_one(file_id, left, target_dir, targets, files);
  }
  return removed;
}

std::uint64_t JobLeftovers::remove_one(const std::string& file_id, const Left& left,
                                       const std::string& target_dir, TargetRegistry& targets,
                                       FileSystem& files) {
  // A fetch that writes the target now (a later job resuming these very files) keeps them.
  auto claim = targets.claim(left.target);
  if (!claim) return 0;
  auto folder = open_target_folder(target_dir, left.target, files);
  if (!folder) return 0;
  auto opened = files.fstat(folder->fd());
  if (!opened || FileIdentity{opened->st_dev, opened->st_ino} != left.folder) return 0;
  const fs::path journal = journal_path(left.target);
  std::uint64_t removed = 0;
  for (const fs::path& path : {partial_path(left.target), journal, fs::path(journal) += ".tmp"}) {
    const std::string name = path.filename().string();
    auto st = files.stat_at(folder->fd(), name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (std::ranges::find(left.files, FileIdentity{st->st_dev, st->st_ino}) == left.files.end())
      continue;
    if (auto gone = files.remove_at(folder->fd(), name)) {
      ++removed;
    } else if (gone.error() != ENOENT) {
      log_line("download " + file_id + ": cannot remove " + path.string() + ": " +
               os_error_text(gone.error()));
    }
  }
  return removed;
}

}  // namespace qvrn

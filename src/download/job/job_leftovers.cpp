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
  // A fetch that names any file names all it left (it took over, or removed, what the
  // fetches before it left); one that names none stopped before it touched a file.
  std::lock_guard lock(mutex_);
  left_[file_id] = Left{target, where, left_behind};
}

void JobLeftovers::forget(const std::string& file_id) {
  std::lock_guard lock(mutex_);
  left_.erase(file_id);
}

std::uint64_t JobLeftovers::remove_all(TargetRegistry& targets, FileSystem& files) {
  std::map<std::string, Left> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(left_);
  }
  std::uint64_t removed = 0;
  std::map<std::string, Left> busy;
  for (auto& [file_id, left] : taken) {
    if (auto gone = remove_one(file_id, left, targets, files)) {
      removed += *gone;
    } else {
      busy.emplace(file_id, std::move(left));
    }
  }
  // What a fetch writes now stays noted, for a later discard once that fetch has ended.
  std::lock_guard lock(mutex_);
  left_.merge(busy);
  return removed;
}

std::optional<std::uint64_t> JobLeftovers::remove_one(const std::string& file_id, const Left& left,
                                                      TargetRegistry& targets, FileSystem& files) {
  // A fetch that writes the target now (a later job resuming these very files) keeps them.
  auto claim = targets.claim(left.target);
  if (!claim) return std::nullopt;
  // Whatever its path leads through now, only the very folder the fetch wrote in will do.
  auto folder = ScopedDescriptor::open_folder(files, left.target.parent_path());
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

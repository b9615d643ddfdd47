#include "download/file/file_commit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "download/journal/download_journal.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"

namespace qvrn {
namespace {

using Kind = FetchOutcome::Kind;

FetchOutcome failed(std::string kind, std::string message) {
  return FetchOutcome{Kind::Failed, 0, std::move(kind), std::move(message)};
}

FetchOutcome replaced() {
  return failed("partialReplaced",
                "another writer replaced the partial file \u2014 download it again");
}

// Step 1: every file flushed, on the crew's lanes when there is one; a failure decides
// that file.
void flush_all(std::span<WrittenFile> files, FileSystem& disk, FlushCrew* crew,
               std::vector<std::optional<FetchOutcome>>& outcomes) {
  const auto flush = [&](std::size_t i) {
    if (auto synced = disk.sync_full(files[i].fd); !synced)
      outcomes[i] = FetchOutcome::disk_failure("flush file", synced.error());
  };
  if (crew != nullptr) {
    crew->for_each(files.size(), flush);
  } else {
    for (std::size_t i = 0; i < files.size(); ++i) flush(i);
  }
}

// Step 2 for one flushed file: its partial file moved to its name, or the failure.
FetchOutcome place(WrittenFile& file, FileSystem& disk) {
  const std::string partial_name = partial_path(file.target).filename();
  const std::string target_name = file.target.filename();
  std::string placed = target_name;
  if (file.overwrite) {
    if (auto moved = disk.rename_at(file.folder, partial_name, placed); !moved) {
      return failed("renameFailed", "move into place: " + os_error_text(moved.error()));
    }
  } else {
    // The target's name was free when the fetch began; a file that took it since is kept,
    // and this one takes the next free name of the job.
    for (int tries = 1;; ++tries) {
      auto moved = disk.place_at(file.folder, partial_name, placed);
      if (moved) break;
      std::optional<std::string> next;
      if (moved.error() == EEXIST && tries < MAX_PLACE_TRIES && file.next_free_name)
        next = file.next_free_name();
      if (!next) return failed("renameFailed", "move into place: " + os_error_text(moved.error()));
      log_line("download " + file.id + ": another file took the name " + placed +
               " meanwhile; keeping both as " + *next);
      placed = std::move(*next);
    }
  }
  // What moved is what had the partial file's name at that moment: the file written,
  // unless another process swapped the name since the fetch checked it.
  auto placed_st = disk.stat_at(file.folder, placed);
  if (!placed_st || placed_st->st_dev != file.device || placed_st->st_ino != file.inode) {
    return replaced();
  }
  return FetchOutcome{Kind::Done, file.resumed_bytes, "", "",
                      placed == target_name ? "" : std::move(placed)};
}

}  // namespace

std::vector<FetchOutcome> commit_files(std::span<WrittenFile> files, FileSystem& disk,
                                       FlushCrew* crew) {
  std::vector<std::optional<FetchOutcome>> outcomes(files.size());
  flush_all(files, disk, crew, outcomes);
  // The folders that took a file, each once (by device and inode: two descriptors of one
  // folder share its flush), with the files it took.
  struct Folder {
    dev_t device;
    ino_t inode;
    int fd;
    std::vector<std::size_t> files;
  };
  std::vector<Folder> folders;
  for (std::size_t i = 0; i < files.size(); ++i) {
    WrittenFile& file = files[i];
    disk.close(std::exchange(file.fd, -1));
    if (outcomes[i]) continue;
    outcomes[i] = place(file, disk);
    if (outcomes[i]->kind != Kind::Done) continue;
    auto st = disk.fstat(file.folder);
    const dev_t device = st ? st->st_dev : 0;
    const ino_t inode = st ? st->st_ino : 0;
    auto folder = std::ranges::find_if(
        folders, [&](const Folder& f) { return st && f.device == device && f.inode == inode; });
    if (folder == folders.end()) {
      folders.push_back(Folder{device, inode, file.folder, {}});
      folder = std::prev(folders.end());
    }
    folder->files.push_back(i);
  }
  // Step 3. A file counts as done only once its new name is durable: without the folder's
  // flush a power cut could take back the move of a file already reported done.
  for (const Folder& folder : folders) {
    auto synced = disk.sync_folder(folder.fd);
    for (const std::size_t i : folder.files) {
      if (!synced) {
        outcomes[i] = FetchOutcome::disk_failure("flush folder", synced.error());
      } else if (files[i].journal) {
        remove_journal(files[i].folder, files[i].target, files[i].id, disk);
      }
    }
  }
  std::vector<FetchOutcome> done;
  done.reserve(outcomes.size());
  for (auto& outcome : outcomes) done.push_back(std::move(*outcome));
  return done;
}

}  // namespace qvrn

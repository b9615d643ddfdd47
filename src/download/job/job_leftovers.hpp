// The partial files and journals a download job left beside its targets, and their removal
// when a cancel asks to discard them.
//
// The folders beside the targets may hold anything another process put there, and names
// there may be swapped at any time. A file is removed only through a descriptor of its
// target's folder, opened and checked as a fetch opens it and found to be the very folder
// the fetch wrote in (device and inode), and only when the entry under the agent's name
// (`{name}.qvpart`, `{name}.qvpart.json`, `{name}.qvpart.json.tmp`) is, without following a
// link, a regular file that this job's fetches wrote or took over (device and inode again).
// A target that a fetch of any job writes right now is left alone. The entry is checked
// right before its name is removed; only a process that may change the folder can swap the
// name in between, and such a process can remove that file itself.
//
// Thread-safe: its own lock, never held with another lock nor across a file call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/journal/download_journal.hpp"
#include "download/paths/target_paths.hpp"
#include "platform/file_system.hpp"

namespace qvrn {

class JobLeftovers {
 public:
  // A fetch of `file_id` into `target`, in the folder open as `folder`, ended and left
  // `left_behind` there (FetchContext::left_behind). A fetch that names files names all the
  // file has there, so they stand for the file from now on; one that names none (it stopped
  // before it took a file over) leaves what earlier fetches noted.
  void note(const std::string& file_id, const std::filesystem::path& target, int folder,
            const std::vector<FileIdentity>& left_behind, FileSystem& files);
  // The file is in place (or was skipped): nothing of it is left to discard.
  void forget(const std::string& file_id);

  // Removes every file noted so far and returns how many went. A file is removed at most
  // once; the files of a target that a fetch holds right now stay noted. `targets` is the
  // process's target registry. Each file goes through a descriptor of its folder, which
  // must be the very folder its fetch wrote in, whatever the folder's path leads through.
  std::uint64_t remove_all(TargetRegistry& targets, FileSystem& files);

 private:
  struct Left {
    std::filesystem::path target;
    FileIdentity folder;
    std::vector<FileIdentity> files;
  };
  // How many files went; nullopt when a fetch holds the target, and nothing was touched.
  std::optional<std::uint64_t> remove_one(const std::string& file_id, const Left& left,
                                          TargetRegistry& targets, FileSystem& files);

  std::mutex mutex_;
  std::map<std::string, Left> left_;  // by file id
};

}  // namespace qvrn

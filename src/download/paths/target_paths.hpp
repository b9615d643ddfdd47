// Where a download lands: the target path inside the download folder, and the
// process-wide claim that keeps two fetches from writing the same file at once.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.hpp"

namespace qvrn {

inline constexpr std::string_view OUTSIDE_DOWNLOAD_FOLDER =
    "target folder resolves outside the download folder";
inline constexpr std::string_view TARGET_BUSY_MESSAGE =
    "another download is writing this file right now";
inline constexpr std::string_view DOWNLOAD_FOLDER_LINK =
    "the download folder's path leads through a link that was not there when the job started";

// A refused target: the operating system's errno (EACCES for OUTSIDE_DOWNLOAD_FOLDER,
// ELOOP for DOWNLOAD_FOLDER_LINK) and the error's own description.
struct TargetError {
  int os_error = 0;
  std::string message;
};

// A job's download folder as the job found it when it started: targetDir resolved (the
// client's links followed: they are its choice), and the folder at that resolved path,
// reached from "/" one folder at a time without following a link.
struct FolderStart {
  std::filesystem::path resolved;
  dev_t device = 0;
  ino_t inode = 0;
};

// Resolves and opens an existing targetDir at the start of a job.
std::expected<FolderStart, TargetError> start_download_folder(
    const std::string& target_dir, FileSystem& files = real_file_system());

// The key a target is claimed under: its resolved parent joined with its name, NFC, lower case.
std::string target_key(const std::filesystem::path& path);

// A target to write, as DownloadFolder::open_target found it.
struct OpenTarget {
  std::filesystem::path path;        // targetDir joined with the segments
  std::filesystem::path key_folder;  // the resolved path of the target's folder
  std::string key;                   // the target's claim key: key_folder joined with its name
  ScopedDescriptor folder;           // the target's folder, for every file call beside it
};

// The download folder of one job, shared by its workers.
//
// A file uses the folder kept (at first the one the job started with) while the resolved
// path still leads to it, whatever it leads through: one open and one fstat. When it does
// not (the folder was removed, moved away or replaced), the resolved path is walked again
// from "/", one folder at a time: a missing folder is made anew, and a link on the way
// fails the file (DOWNLOAD_FOLDER_LINK), so whoever may rename next to the download folder
// or above it never chooses where the job's files land. The folder found is then kept.
//
// Below the download folder, each folder of the target is opened by name in its parent's
// descriptor, and made there (mkdirat, flushed in its parent so that a file finished in it
// survives a power cut) when missing; never by path. A link on the way is followed only
// when the folder it leads to is the download folder or lies below it (found by going up
// through ".." on the descriptor), else the file fails (OUTSIDE_DOWNLOAD_FOLDER): a link
// that leads out is refused before any folder appears outside, however often another
// process swaps it for a folder meanwhile.
class DownloadFolder {
 public:
  DownloadFolder(std::string target_dir, FolderStart start)
      : target_dir_(std::move(target_dir)), start_(std::move(start)), kept_(start_) {}

  // The target's path, its claim key and a descriptor of its folder.
  std::expected<OpenTarget, TargetError> open_target(const std::vector<std::string>& segments,
                                                     FileSystem& files);

 private:
  struct Root {
    ScopedDescriptor folder;
    struct stat st;
  };
  // The download folder, open, and what fstat says of it.
  std::expected<Root, TargetError> open_root(FileSystem& files);

  const std::string target_dir_;
  const FolderStart start_;
  std::mutex mutex_;
  FolderStart kept_;  // the folder last found at start_.resolved
};

class TargetRegistry;

// Holds the keys of one target (claimed_keys of its target_key) until destroyed.
class TargetClaim {
 public:
  TargetClaim(TargetRegistry& registry, std::string key)
      : registry_(&registry), key_(std::move(key)) {}
  TargetClaim(TargetClaim&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), key_(std::move(other.key_)) {}
  TargetClaim& operator=(TargetClaim&&) = delete;
  ~TargetClaim();

 private:
  TargetRegistry* registry_;
  std::string key_;
};

// The set of targets being written right now, shared by every job of the process. A
// target holds its own key and those of the agent's files beside it, so a download of
// `x.qvpart` waits for no download of `x`: it is refused while `x` is written, as `x`
// itself would be.
class TargetRegistry {
 public:
  // nullopt when another fetch holds one of the target's keys (targetBusy).
  std::optional<TargetClaim> claim(const std::filesystem::path& path);
  // The same for a target whose target_key is known.
  std::optional<TargetClaim> claim_key(std::string key);

 private:
  friend class TargetClaim;
  void release(const std::string& key);

  std::mutex mutex_;
  std::set<std::string> keys_;
};

}  // namespace qvrn

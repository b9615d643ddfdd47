// Where a download lands: the target path inside the download folder, and the
// process-wide claim that keeps two fetches from writing the same file at once.
#pragma once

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

// A refused target: the operating system's errno (EACCES for the outside-the-folder rule)
// and the error's own description.
struct TargetError {
  int os_error = 0;
  std::string message;
};

// targetDir joined with the segments. Creates the missing folders up to the file's parent,
// but only below an existing folder whose resolved path lies inside the resolved
// targetDir: a symbolic link that leads out of the download folder is refused before any
// folder appears outside it. Each folder it creates is made durable in its parent (through
// `files`), so that a file finished in it survives a power cut.
std::expected<std::filesystem::path, TargetError> resolve_target_path(
    const std::string& target_dir, const std::vector<std::string>& segments,
    FileSystem& files = real_file_system());

// A descriptor of the target's folder, for every file call beside the target. It is
// checked on the descriptor itself: the folder opened must be the very folder (device and
// inode) that the target's resolved parent names, and that must lie inside the resolved
// targetDir; so a folder swapped for a link after resolve_target_path is refused with the
// same error.
std::expected<ScopedDescriptor, TargetError> open_target_folder(
    const std::string& target_dir, const std::filesystem::path& target,
    FileSystem& files = real_file_system());

// The key a target is claimed under: its resolved parent joined with its name, NFC, lower case.
std::string target_key(const std::filesystem::path& path);

// A target to write, as DownloadFolder::open_target found it.
struct OpenTarget {
  std::filesystem::path path;  // targetDir joined with the segments
  std::string key;             // what target_key gives for it
  ScopedDescriptor folder;     // as open_target_folder opens and checks it
};

// The download folder of one job, shared by its workers. Most targets lie right in it, and
// resolving the folder's path for each of them reads a link for every component, three
// times a file. So the folder's resolution is kept: a target right in it costs one open of
// the folder and one fstat, and the folder opened must be the very folder (device and
// inode) last resolved. Anything else (a target in a subfolder, a folder replaced, moved
// away or removed since) takes the full road of resolve_target_path and open_target_folder,
// which then becomes the resolution kept.
class DownloadFolder {
 public:
  explicit DownloadFolder(std::string target_dir) : target_dir_(std::move(target_dir)) {}

  // resolve_target_path, target_key and open_target_folder for one target.
  std::expected<OpenTarget, TargetError> open_target(const std::vector<std::string>& segments,
                                                     FileSystem& files);

 private:
  struct Resolution {
    dev_t device = 0;
    ino_t inode = 0;
    std::filesystem::path resolved;  // the folder's real path
  };
  std::optional<OpenTarget> reopen(const std::string& name, FileSystem& files);

  const std::string target_dir_;
  std::mutex mutex_;
  std::optional<Resolution> kept_;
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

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

class TargetRegistry;

// Holds one key of the registry until destroyed.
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

// The set of targets being written right now, shared by every job of the process.
class TargetRegistry {
 public:
  // nullopt when another fetch holds the same target (targetBusy).
  std::optional<TargetClaim> claim(const std::filesystem::path& path);

 private:
  friend class TargetClaim;
  void release(const std::string& key);

  std::mutex mutex_;
  std::set<std::string> keys_;
};

}  // namespace qvrn

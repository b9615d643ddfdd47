/*
 * Turns a job's target folder and path segments into a target path, an open descriptor of its
 * folder and a key, and keeps two fetches from writing under the same key.
 * DownloadFolder::open_target first tries the kept resolution through reopen; otherwise
 * resolve_target_path creates the folders, open_target_folder ties a descriptor to the resolved
 * path, and the key is built last. DownloadFolder and TargetRegistry each guard their shared state
 * with their own mutex.
 */
#include "download/paths/target_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "download/plan/relative_path.hpp"
#include "platform/file_io.hpp"
#include "platform/os_error.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;

// realpath follows the links in the path and fails when it does not exist. The braces evaluate
// left to right, so errno is copied before os_error_text runs.
std::expected<fs::path, TargetError> real_path(const fs::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return std::unexpected(TargetError{errno, os_error_text(errno)});
  }
  return fs::path(resolved);
}

// `inner` equals `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Comparing components, not text, keeps /data/dl2 from counting as below /data/dl. An `inner`
  // shorter than `outer` runs out first and is refused.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

TargetError outside() {
  return TargetError{EACCES, std::string(OUTSIDE_DOWNLOAD_FOLDER)};
}

// Adds a slash only where the text lacks one: "/dl/" with "a" and "b.txt" gives "/dl/a/b.txt".
fs::path join_target(const std::string& target_dir, const std::vector<std::string>& segments) {
  std::string joined = target_dir;
  for (const auto& segment : segments) {
    if (!joined.ends_with('/')) joined += '/';
    joined += segment;
  }
  return fs::path(joined);
}

}  // namespace

std::expected<fs::path, TargetError> resolve_target_path(const std::string& target_dir,
                                                         const std::vector<std::string>& segments,
                                                         FileSystem& files) {
  const fs::path target = join_target(target_dir, segments);
  const fs::path parent = target.parent_path();

  // The download folder itself may be created freely: it is the client's choice.
  if (auto made = make_directories_durably(target_dir, 0777, files); !made)
    return std::unexpected(TargetError{made.error(), os_error_text(made.error())});
  auto root = real_path(target_dir);
  if (!root) return std::unexpected(root.error());

  // Walk down from the download folder; before creating a missing folder, check that the
  // deepest existing one resolves inside the download folder.
  fs::path current(target_dir);
  const fs::path relative = parent.lexically_relative(target_dir);
  for (const auto& part : relative) {
    if (part == ".") continue;
    current /= part;
    struct stat st {};
    // lstat does not follow links, so a link counts as existing even when it leads nowhere; its
    // destination is checked before the next missing folder is made, or after the loop.
    if (::lstat(current.c_str(), &st) == 0) continue;
    auto existing = real_path(current.parent_path());
    if (!existing) return std::unexpected(existing.error());
    if (!is_within(*existing, *root)) return std::unexpected(outside());
    if (auto made = files.make_directory(current, 0777); !made) {
      // EEXIST means the name appeared after the lstat, perhaps from another worker; the walk goes
      // on, and the later checks cover where it leads.
      if (made.error() != EEXIST)
        return std::unexpected(TargetError{made.error(), os_error_text(made.error())});
    } else if (auto synced = files.sync_directory(current.parent_path()); !synced) {
      return std::unexpected(TargetError{synced.error(), os_error_text(synced.error())});
    }
  }
  // A target right in the download folder has the folder's own resolution, just made.
  if (relative == fs::path(".")) return target;
  // The loop checks only above missing folders, so a parent that already existed, perhaps as a
  // link, is checked here.
  auto resolved_parent = real_path(parent);
  if (!resolved_parent) return std::unexpected(resolved_parent.error());
  if (!is_within(*resolved_parent, *root)) return std::unexpected(outside());
  return target;
}

std::expected<ScopedDescriptor, TargetError> open_target_folder(const std::string& target_dir,
                                                                const fs::path& target,
                                                                FileSystem& files) {
  const auto failed = [](int err) { return std::unexpected(TargetError{err, os_error_text(err)}); };
  // Opened before anything is resolved, so that the checks below judge the very folder handed
  // back.
  auto folder = ScopedDescriptor::open_folder(files, target.parent_path());
  if (!folder) return failed(folder.error());
  auto root = real_path(target_dir);
  if (!root) return std::unexpected(root.error());
  // A target right in the download folder: the folder resolved once serves as both.
  const bool in_root = target.parent_path().lexically_relative(target_dir) == fs::path(".");
  auto resolved = in_root ? root : real_path(target.parent_path());
  if (!resolved) return std::unexpected(resolved.error());
  if (!is_within(*resolved, *root)) return std::unexpected(outside());
  auto opened = files.fstat(folder->fd());
  if (!opened) return failed(opened.error());
  auto checked = files.stat(*resolved);
  if (!checked) return failed(checked.error());
  if (opened->st_dev != checked->st_dev || opened->st_ino != checked->st_ino)
    return std::unexpected(outside());
  return std::move(*folder);
}

std::string target_key(const fs::path& path) {
  fs::path key_path = path;
  if (path.has_parent_path() && path.has_filename()) {
    // Only the parent is resolved, so the file itself need not exist; if that fails, the path is
    // keyed as given.
    if (auto parent = real_path(path.parent_path())) key_path = *parent / path.filename();
  }
  return path_key(key_path.string());
}

std::expected<OpenTarget, TargetError> DownloadFolder::open_target(
    const std::vector<std::string>& segments, FileSystem& files) {
  const bool in_folder = segments.size() == 1;
  if (in_folder) {
    if (auto quick = reopen(segments.front(), files)) return std::move(*quick);
  }
  auto target = resolve_target_path(target_dir_, segments, files);
  if (!target) return std::unexpected(target.error());
  auto folder = open_target_folder(target_dir_, *target, files);
  if (!folder) return std::unexpected(folder.error());
  auto parent = real_path(target->parent_path());
  if (!parent) return std::unexpected(parent.error());
  if (in_folder) {
    // Only the download folder's own resolution is kept. A failed fstat here loses just the
    // shortcut: the target is still returned.
    if (auto opened = files.fstat(folder->fd())) {
      std::lock_guard lock(mutex_);
      kept_ = Resolution{opened->st_dev, opened->st_ino, *parent};
    }
  }
  std::string key = path_key((*parent / target->filename()).string());
  return OpenTarget{std::move(*target), std::move(key), std::move(*folder)};
}

// Any failure gives nullopt rather than an error, so open_target takes the full road and reports
// from there.
std::optional<OpenTarget> DownloadFolder::reopen(const std::string& name, FileSystem& files) {
  std::optional<Resolution> kept;
  {
    // The lock covers just the copy, so workers do not wait for each other's file calls.
    std::lock_guard lock(mutex_);
    kept = kept_;
  }
  if (!kept) return std::nullopt;
  auto folder = ScopedDescriptor::open_folder(files, target_dir_);
  if (!folder) return std::nullopt;
  auto opened = files.fstat(folder->fd());
  if (!opened || opened->st_dev != kept->device || opened->st_ino != kept->inode)
    return std::nullopt;
  return OpenTarget{join_target(target_dir_, {name}), path_key((kept->resolved / name).string()),
                    std::move(*folder)};
}

TargetClaim::~TargetClaim() {
  // A moved-from claim has a null registry, so its keys are released once. The registry must
  // outlive its claims, which hold a plain pointer to it.
  if (registry_ != nullptr) registry_->release(key_);
}

std::optional<TargetClaim> TargetRegistry::claim(const fs::path& path) {
  return claim_key(target_key(path));
}

std::optional<TargetClaim> TargetRegistry::claim_key(std::string key) {
  const auto keys = claimed_keys(key);
  std::lock_guard lock(mutex_);
  // Test and insert share one lock, and a claim takes all its keys or none. With `x` claimed,
  // `x.qvpart` is already in the set, so a target of that name is refused; in the reverse order
  // `x` is refused too.
  if (std::ranges::any_of(keys, [&](const std::string& k) { return keys_.contains(k); }))
    return std::nullopt;
  keys_.insert(keys.begin(), keys.end());
  return TargetClaim(*this, std::move(key));
}

void TargetRegistry::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Rebuilds the keys claim_key inserted. None can belong to another claim, since an overlap in
  // even one key is refused.
  for (const std::string& k : claimed_keys(key)) keys_.erase(k);
}

}  // namespace qvrn

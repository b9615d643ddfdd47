#include "download/paths/target_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "download/plan/relative_path.hpp"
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

TargetError outside() {
  return TargetError{EACCES, std::string(OUTSIDE_DOWNLOAD_FOLDER)};
}

TargetError failure(int err) {
  return TargetError{err, os_error_text(err)};
}

bool same_folder(const struct stat& st, dev_t device, ino_t inode) {
  return st.st_dev == device && st.st_ino == inode;
}

// The most folders "up" the check of a link's folder goes before it gives up: more than
// any path holds.
constexpr int MAX_FOLDERS_UP = PATH_MAX / 2;

// Whether the folder open at `fd` is the folder `root` describes or lies below it, found
// by going up through ".." until the root or the top of the file system.
std::expected<bool, TargetError> lies_within(int fd, const struct stat& root, FileSystem& files) {
  auto st = files.fstat(fd);
  if (!st) return std::unexpected(failure(st.error()));
  std::unique_ptr<ScopedDescriptor> up;
  for (int i = 0; i < MAX_FOLDERS_UP; ++i) {
    if (same_folder(*st, root.st_dev, root.st_ino)) return true;
    auto parent_fd = files.open_folder_at(up ? up->fd() : fd, "..", FolderOpen::PassThrough);
    if (!parent_fd) return std::unexpected(failure(parent_fd.error()));
    auto parent = std::make_unique<ScopedDescriptor>(files, *parent_fd);
    auto parent_st = files.fstat(parent->fd());
    if (!parent_st) return std::unexpected(failure(parent_st.error()));
    if (same_folder(*parent_st, st->st_dev, st->st_ino)) return false;  // the top
    st = parent_st;
    up = std::move(parent);
  }
  return false;
}

// Makes the folder `name` in `folder`, flushed in it; one that is there already is fine.
std::expected<void, TargetError> make_folder_at(int folder, const std::string& name,
                                                FileSystem& files) {
  auto made = files.make_directory_at(folder, name, 0777);
  if (!made) {
    if (made.error() == EEXIST) return {};
    return std::unexpected(failure(made.error()));
  }
  if (auto synced = files.sync_folder(folder); !synced)
    return std::unexpected(failure(synced.error()));
  return {};
}

// Opening a missing folder makes it and tries again, this many times at most (another
// process may remove it each time).
constexpr int FOLDER_TRIES = 3;

// The folder at the link-free path `resolved`, walked from "/" one folder at a time
// without following a link (a link fails with DOWNLOAD_FOLDER_LINK); with `make`, missing
// folders are made on the way. A folder the process may pass through but not read is
// passed through; the last one is opened for use.
std::expected<ScopedDescriptor, TargetError> walk_resolved(const fs::path& resolved, bool make,
                                                           FileSystem& files) {
  if (!resolved.is_absolute()) return std::unexpected(failure(EINVAL));
  auto top = ScopedDescriptor::open_folder(files, "/");
  if (!top) return std::unexpected(failure(top.error()));
  auto folder = std::make_unique<ScopedDescriptor>(std::move(*top));
  const fs::path relative = resolved.lexically_relative("/");
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  bool readable = true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const bool last = i + 1 == parts.size();
    std::expected<int, int> next = std::unexpected(ENOENT);
    bool passing = false;
    for (int tries = 0; tries < FOLDER_TRIES; ++tries) {
      next = files.open_folder_at(folder->fd(), name, FolderOpen::Own);
      if (!next && next.error() == EACCES && !last) {
        next = files.open_folder_at(folder->fd(), name, FolderOpen::PassThrough);
        passing = next.has_value();
      }
      if (next || next.error() != ENOENT || !make) break;
      if (!readable) return std::unexpected(failure(EACCES));  // it could not be flushed
      if (auto made = make_folder_at(folder->fd(), name, files); !made)
        return std::unexpected(made.error());
    }
    if (!next) {
      if (next.error() == ENOTDIR || next.error() == ELOOP) {
        auto st = files.stat_at(folder->fd(), name);
        if (st && S_ISLNK(st->st_mode))
          return std::unexpected(TargetError{ELOOP, std::string(DOWNLOAD_FOLDER_LINK)});
      }
      return std::unexpected(failure(next.error()));
    }
    readable = !passing;
    folder = std::make_unique<ScopedDescriptor>(files, *next);
  }
  return std::move(*folder);
}

// The folder `name` in the folder `folder` below the download folder (`root`), made when
// missing. A link there is followed only to the download folder or below it; `through_link`
// is then set.
std::expected<ScopedDescriptor, TargetError> step_inside(int folder, const std::string& name,
                                                         const struct stat& root,
                                                         bool& through_link, FileSystem& files) {
  std::expected<int, int> next = std::unexpected(ENOENT);
  for (int tries = 0; tries < FOLDER_TRIES; ++tries) {
    next = files.open_folder_at(folder, name, FolderOpen::Own);
    if (next || next.error() != ENOENT) break;
    if (auto made = make_folder_at(folder, name, files); !made)
      return std::unexpected(made.error());
  }
  if (next) return ScopedDescriptor(files, *next);
  if (next.error() != ENOTDIR && next.error() != ELOOP)
    return std::unexpected(failure(next.error()));
  // A link, or something else that is no folder; whichever it is by now, the folder
  // opened through it is checked on its descriptor.
  auto linked = files.open_folder_at(folder, name, FolderOpen::ThroughLink);
  if (!linked) return std::unexpected(failure(linked.error()));
  ScopedDescriptor opened(files, *linked);
  auto within = lies_within(opened.fd(), root, files);
  if (!within) return std::unexpected(within.error());
  if (!*within) return std::unexpected(outside());
  through_link = true;
  return opened;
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

std::expected<FolderStart, TargetError> start_download_folder(const std::string& target_dir,
                                                              FileSystem& files) {
  auto resolved = real_path(target_dir);
  if (!resolved) return std::unexpected(resolved.error());
  auto folder = walk_resolved(*resolved, false, files);
  if (!folder) {
    // Another process put a link there since the path was resolved.
    if (folder.error().os_error == ELOOP) return std::unexpected(failure(ELOOP));
    return std::unexpected(folder.error());
  }
  auto st = files.fstat(folder->fd());
  if (!st) return std::unexpected(failure(st.error()));
  return FolderStart{std::move(*resolved), st->st_dev, st->st_ino};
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

std::expected<DownloadFolder::Root, TargetError> DownloadFolder::open_root(FileSystem& files) {
  FolderStart kept;
  {
    std::lock_guard lock(mutex_);
    kept = kept_;
  }
  // Whatever the path leads through, the very folder kept is the download folder.
  if (auto folder = ScopedDescriptor::open_folder(files, kept.resolved)) {
    auto st = files.fstat(folder->fd());
    if (st && same_folder(*st, kept.device, kept.inode)) return Root{std::move(*folder), *st};
  }
  auto folder = walk_resolved(start_.resolved, true, files);
  if (!folder) return std::unexpected(folder.error());
  auto st = files.fstat(folder->fd());
  if (!st) return std::unexpected(failure(st.error()));
  std::lock_guard lock(mutex_);
  kept_ = FolderStart{start_.resolved, st->st_dev, st->st_ino};
  return Root{std::move(*folder), *st};
}

std::expected<OpenTarget, TargetError> DownloadFolder::open_target(
    const std::vector<std::string>& segments, FileSystem& files) {
  auto root = open_root(files);
  if (!root) return std::unexpected(root.error());
  const struct stat root_st = root->st;
  auto folder = std::make_unique<ScopedDescriptor>(std::move(root->folder));
  fs::path key_folder = start_.resolved;
  bool through_link = false;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    auto next = step_inside(folder->fd(), segments[i], root_st, through_link, files);
    if (!next) return std::unexpected(next.error());
    folder = std::make_unique<ScopedDescriptor>(std::move(*next));
    key_folder /= segments[i];
  }
  // Past a link, only the system knows the folder's resolved path; it serves as a key.
  if (through_link) {
    if (auto resolved = real_path(key_folder)) key_folder = std::move(*resolved);
  }
  std::string key = path_key((key_folder / segments.back()).string());
  return OpenTarget{join_target(target_dir_, segments), std::move(key_folder), std::move(key),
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

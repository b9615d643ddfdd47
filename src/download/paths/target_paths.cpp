#include "download/paths/target_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "download/plan/relative_path.hpp"
#include "platform/file_io.hpp"
#include "platform/os_error.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;

std::expected<fs::path, TargetError> real_path(const fs::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return std::unexpected(TargetError{errno, os_error_text(errno)});
  }
  return fs::path(resolved);
}

// `inner` equals `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

TargetError outside() {
  return TargetError{EACCES, std::string(OUTSIDE_DOWNLOAD_FOLDER)};
}

}  // namespace

std::expected<fs::path, TargetError> resolve_target_path(const std::string& target_dir,
                                                         const std::vector<std::string>& segments,
                                                         FileSystem& files) {
  std::string joined = target_dir;
  for (const auto& segment : segments) {
    if (!joined.ends_with('/')) joined += '/';
    joined += segment;
  }
  const fs::path target(joined);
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
    if (::lstat(current.c_str(), &st) == 0) continue;
    auto existing = real_path(current.parent_path());
    if (!existing) return std::unexpected(existing.error());
    if (!is_within(*existing, *root)) return std::unexpected(outside());
    if (auto made = files.make_directory(current, 0777); !made) {
      if (made.error() != EEXIST)
        return std::unexpected(TargetError{made.error(), os_error_text(made.error())});
    } else if (auto synced = files.sync_directory(current.parent_path()); !synced) {
      return std::unexpected(TargetError{synced.error(), os_error_text(synced.error())});
    }
  }
  auto resolved_parent = real_path(parent);
  if (!resolved_parent) return std::unexpected(resolved_parent.error());
  if (!is_within(*resolved_parent, *root)) return std::unexpected(outside());
  return target;
}

std::expected<ScopedDescriptor, TargetError> open_target_folder(const std::string& target_dir,
                                                                const fs::path& target,
                                                                FileSystem& files) {
  const auto failed = [](int err) { return std::unexpected(TargetError{err, os_error_text(err)}); };
  auto folder = ScopedDescriptor::open_folder(files, target.parent_path());
  if (!folder) return failed(folder.error());
  auto root = real_path(target_dir);
  if (!root) return std::unexpected(root.error());
  auto resolved = real_path(target.parent_path());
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
    if (auto parent = real_path(path.parent_path())) key_path = *parent / path.filename();
  }
  return path_key(key_path.string());
}

TargetClaim::~TargetClaim() {
  if (registry_ != nullptr) registry_->release(key_);
}

std::optional<TargetClaim> TargetRegistry::claim(const fs::path& path) {
  std::string key = target_key(path);
  std::lock_guard lock(mutex_);
  if (!keys_.insert(key).second) return std::nullopt;
  return TargetClaim(*this, std::move(key));
}

void TargetRegistry::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  keys_.erase(key);
}

}  // namespace qvrn

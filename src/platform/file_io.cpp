/*
 * Builds whole-file operations out of single file calls and returns the errno of the first failure
 * it cannot pass over. Replacement writes a temporary file, flushes it, renames it and then
 * flushes the folder; folder creation walks up to the nearest existing ancestor and then creates
 * downwards. Nothing is kept between calls.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qvrn {

namespace fs = std::filesystem;

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // A write that takes nothing would leave `bytes` unchanged and loop forever, so it ends as
    // EIO.
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> write_all(FileSystem& files, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = files.write(fd, bytes);
    // No EINTR case is needed here: FileSystem::write repeats interrupted calls itself.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(*n);
  }
  return {};
}

std::expected<std::optional<std::string>, int> read_whole_file(const fs::path& path,
                                                               FileSystem& files) {
  return files.read_file(path);
}

std::expected<void, int> replace_file_durably(const fs::path& path, const fs::path& temporary,
                                              std::string_view bytes, FileSystem& files) {
  auto fd = files.open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(fd.error());
  auto written = write_all(files, *fd, bytes);
  // The data must be flushed before the rename, or a power cut could leave `path` naming a file
  // with missing content.
  if (written) written = files.sync_barrier(*fd);
  files.close(*fd);
  if (!written) return written;
  if (auto renamed = files.rename(temporary, path); !renamed) return renamed;
  // Without this a power cut can undo the rename, and with it whatever the caller has
  // done since in the belief that `path` holds `bytes`.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return files.sync_directory(folder);
}

std::expected<void, int> make_directories_durably(const fs::path& folder, mode_t mode,
                                                  FileSystem& files) {
  // The missing folders, deepest first.
  std::vector<fs::path> missing;
  // For a/b/c with only a present, this collects a/b/c and a/b, and the second loop makes a/b
  // first.
  for (fs::path at = folder.lexically_normal(); !at.empty(); at = at.parent_path()) {
    if (at.filename().empty()) {  // a trailing slash
      // The root is its own parent, so stepping up from it would never end.
      if (at == at.parent_path()) break;
      continue;
    }
    auto st = files.stat(at);
    if (st) {
      if (!S_ISDIR(st->st_mode)) return std::unexpected(ENOTDIR);
      break;
    }
    if (st.error() != ENOENT) return std::unexpected(st.error());
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = files.make_directory(*it, mode);
    // Another process may have created the folder since the stat above; that counts as success.
    if (!made && made.error() != EEXIST) return made;
    if (made) {
      const fs::path parent = it->has_parent_path() ? it->parent_path() : fs::path(".");
      if (auto synced = files.sync_directory(parent); !synced) return synced;
    }
  }
  return {};
}

}  // namespace qvrn

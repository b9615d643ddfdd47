/*
 * Carries out file operations as Linux system calls and hands each failure back as an errno value
 * in the result. Some calls take a path; others take the descriptor of an open folder and one name
 * in it, and check that name first, so that a name with a slash cannot lead elsewhere. The class
 * has no fields, so the single instance handed out at the end carries nothing from one call to the
 * next. Descriptors returned to a caller are the caller's to close, while calls that open one for
 * their own use close it before they return.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/durable.hpp"
#include "platform/file_space.hpp"
#include "platform/file_system.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;

// Turns a system call's 0 or -1 into a result. It reads errno, so the call has to be the last one
// made before it, which is why callers pass the call itself as the argument.
std::expected<void, int> checked(int rc) {
  if (rc == 0) return {};
  return std::unexpected(errno);
}

// One name in a folder: not empty, not "." or "..", without a "/".
bool single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

class LinuxFileSystem final : public FileSystem {
 public:
  // The descriptor is closed on exec, so programs the process starts do not inherit it. An open
  // cut short by a signal is repeated. The mode counts only when the flags create a file.
  std::expected<int, int> open(const fs::path& path, int flags, mode_t mode) override {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }

  void close(int fd) override { ::close(fd); }

  // May write fewer bytes than given: the result is the count taken, and the caller has to send
  // the rest. Only a call that a signal stopped before any byte was written is repeated here.
  std::expected<std::size_t, int> write(int fd, std::string_view bytes) override {
    while (true) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  // Leaves the descriptor's own position where it was. On Linux a descriptor opened with O_APPEND
  // appends whatever the offset says.
  std::expected<std::size_t, int> write_at(int fd, std::string_view bytes,
                                           std::uint64_t offset) override {
    while (true) {
      const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  // Also lengthens: a size beyond the end adds a range that reads as zeros.
  std::expected<void, int> truncate(int fd, std::uint64_t size) override {
    int rc;
    do {
      rc = ::ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return checked(rc);
  }

  // The namespace is spelled out because the bare name would find this method and call it without
  // end; the same holds for the three forwards after it.
  int reserve_space(int fd, std::uint64_t size) override { return qvrn::reserve_space(fd, size); }

  int set_quarantine(int fd, const std::string& value) override {
    return qvrn::set_quarantine(fd, value);
  }

  std::expected<void, int> sync_barrier(int fd) override { return qvrn::sync_barrier(fd); }
  std::expected<void, int> sync_full(int fd) override { return qvrn::sync_full(fd); }

  // The range's dirty pages, submitted for writing; sync_file_range waits only where the
  // device's queue is full.
  int start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override {
    // A result of 0 means only that writing was started. Neither the data nor the file's metadata
    // is durable until a sync. A length of 0 reaches to the end of the file.
    int rc;
    do {
      rc = ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                             SYNC_FILE_RANGE_WRITE);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  }

  std::expected<void, int> sync_directory(const fs::path& folder) override {
    auto fd = open_folder(folder);
    if (!fd) return std::unexpected(fd.error());
    // The flush's error is already held as a value here, so the close that follows cannot
    // overwrite it through errno.
    auto synced = sync_folder(*fd);
    ::close(*fd);
    return synced;
  }

  std::expected<struct stat, int> stat(const fs::path& path) override {
    // The word struct is needed: inside this class the plain name stat means the method.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return st;
  }

  std::expected<struct stat, int> fstat(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return st;
  }

  // A missing file is a success without a value, which keeps it apart from an empty file, whose
  // result is an empty string.
  std::expected<std::optional<std::string>, int> read_file(const fs::path& path) override {
    auto fd = open(path, O_RDONLY, 0);
    if (!fd) {
      if (fd.error() == ENOENT) return std::nullopt;
      return std::unexpected(fd.error());
    }
    std::string content;
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before the close, which may set errno itself.
        const int err = errno;
        ::close(*fd);
        return std::unexpected(err);
      }
      if (n == 0) break;
      // A read may return less than the buffer holds, so only a count of 0 marks the end of the
      // file.
      content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(*fd);
    return content;
  }

  std::expected<FolderListing, int> list_directory(const fs::path& folder) override {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::unexpected(errno);
    FolderListing listing;
    while (true) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Clearing it before each call is what tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        // A failure part way still returns the names read so far, with the error beside them, so a
        // caller must look at entry_error before taking the list as complete.
        if (errno != 0) listing.entry_error = errno;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") listing.names.emplace_back(name);
    }
    ::closedir(dir);
    return listing;
  }

  // Replaces an existing file at the destination; place_at is the call that refuses to.
  std::expected<void, int> rename(const fs::path& from, const fs::path& to) override {
    return checked(::rename(from.c_str(), to.c_str()));
  }
  std::expected<void, int> remove(const fs::path& path) override {
    return checked(::unlink(path.c_str()));
  }
  // The process's umask takes bits away from this mode, which it does not do for change_mode.
  std::expected<void, int> make_directory(const fs::path& path, mode_t mode) override {
    return checked(::mkdir(path.c_str(), mode));
  }
  std::expected<void, int> change_mode(const fs::path& path, mode_t mode) override {
    return checked(::chmod(path.c_str(), mode));
  }

  std::expected<int, int> open_folder(const fs::path& folder) override {
    return open(folder, O_RDONLY | O_DIRECTORY, 0);
  }

  std::expected<int, int> open_at(int folder, const std::string& name, int flags,
                                  mode_t mode) override {
    if (!single_name(name)) return std::unexpected(EINVAL);
    int fd;
    do {
      // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps the open from
      // hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal from becoming the
      // controlling one.
      fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }

  // Describes a symbolic link itself, where stat describes what the link points to.
  std::expected<struct stat, int> stat_at(int folder, const std::string& name) override {
    if (!single_name(name)) return std::unexpected(EINVAL);
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(errno);
    return st;
  }

  // A result of 0 means the end of the file, or an empty span.
  std::expected<std::size_t, int> read(int fd, std::span<char> into) override {
    while (true) {
      const ssize_t n = ::read(fd, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  std::expected<void, int> rename_at(int folder, const std::string& from,
                                     const std::string& to) override {
    if (!single_name(from) || !single_name(to)) return std::unexpected(EINVAL);
    return checked(::renameat(folder, from.c_str(), folder, to.c_str()));
  }

  std::expected<void, int> exchange_at(int folder, const std::string& a,
                                       const std::string& b) override {
    if (!single_name(a) || !single_name(b)) return std::unexpected(EINVAL);
    if (::renameat2(folder, a.c_str(), folder, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    // A kernel without renameat2 answers ENOSYS, which is reported as ENOTSUP; other errors pass
    // unchanged.
    return std::unexpected(errno == ENOSYS ? ENOTSUP : errno);
  }

  // Moves a name without replacing an existing one, which gives EEXIST. It tries renameat2, then a
  // hard link followed by removing the old name, then a look at the destination followed by a
  // plain rename.
  std::expected<void, int> place_at(int folder, const std::string& from,
                                    const std::string& to) override {
    if (!single_name(from) || !single_name(to)) return std::unexpected(EINVAL);
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These three errors can mean that the flag is not supported, so they lead to the next way;
    // any other is the answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(errno);
    // The volume has no RENAME_NOREPLACE: a hard link cannot replace either.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
      // Between the link and this removal the file has both names. If the old one cannot be
      // removed, the new one is taken away again and the first error is returned.
      if (::unlinkat(folder, from.c_str(), 0) != 0) {
        const int err = errno;
        ::unlinkat(folder, to.c_str(), 0);
        return std::unexpected(err);
      }
      return {};
    }
    if (errno == EEXIST) return std::unexpected(EEXIST);
    // These errors can mean that the volume has no hard links or that the file has reached its
    // limit of them. Others end the attempt.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK)
      return std::unexpected(errno);
    struct stat st {};
    if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return std::unexpected(EEXIST);
    if (errno != ENOENT) return std::unexpected(errno);
    return checked(::renameat(folder, from.c_str(), folder, to.c_str()));
  }

  std::expected<void, int> remove_at(int folder, const std::string& name) override {
    if (!single_name(name)) return std::unexpected(EINVAL);
    return checked(::unlinkat(folder, name.c_str(), 0));
  }

  std::expected<void, int> make_directory_at(int folder, const std::string& name,
                                             mode_t mode) override {
    if (!single_name(name)) return std::unexpected(EINVAL);
    return checked(::mkdirat(folder, name.c_str(), mode));
  }

  std::expected<int, int> open_folder_at(int folder, const std::string& name,
                                         FolderOpen how) override {
    // The parent folder is allowed here, unlike in the other calls that take a name, so a caller
    // can climb from an open folder.
    if (!single_name(name) && name != "..") return std::unexpected(EINVAL);
    int flags = O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    switch (how) {
      case FolderOpen::Own:
        flags |= O_RDONLY | O_NOFOLLOW;
        break;
      case FolderOpen::ThroughLink:
        flags |= O_RDONLY;
        break;
      case FolderOpen::PassThrough:
        // An O_PATH descriptor needs no read permission on the folder and serves as the starting
        // point for calls by name, but it cannot be read or given to sync_folder.
        flags |= O_PATH | O_NOFOLLOW;
        break;
    }
    int fd;
    do {
      fd = ::openat(folder, name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }

  std::expected<void, int> sync_folder(int folder) override {
    int rc;
    do {
      rc = ::fsync(folder);
    } while (rc != 0 && errno == EINTR);
    // EINVAL and ENOTSUP count as success: they are how a file system says that it cannot flush a
    // folder.
    if (rc == 0 || errno == EINVAL || errno == ENOTSUP) return {};
    return std::unexpected(errno);
  }

  std::expected<void, int> change_folder_mode(int folder, mode_t mode) override {
    return checked(::fchmod(folder, mode));
  }
};

}  // namespace

// Built on the first call, which the language makes safe when several threads arrive together;
// every caller gets the same object.
FileSystem& real_file_system() {
  static LinuxFileSystem files;
  return files;
}

}  // namespace qvrn

// The file calls of the transfers (journals, partial files, targets) behind one interface,
// so that a test can put a layer of its own between the agent and the disk: one that
// injects faults, or one that simulates a power cut by dropping whatever was not flushed.
//
// real_file_system() is the operating system's, and the default of every caller.
// FileSystemWrapper forwards every call to another file system; a layer derives from it
// and overrides only the calls it changes.
//
// Descriptors are the operating system's. Errors are errno values. The calls never throw.
//
// The calls that end in `_at` work beside a download target, in a folder that may hold
// anything another process put there: they take a descriptor of that folder (from
// open_folder or open_folder_at) and one name in it, never a path (a name that is empty,
// "." or "..", or holds a "/", fails with EINVAL), and none of them follows a symbolic
// link in that name (unless open_folder_at is told to) or blocks on a FIFO or a device.
//
// Durability, as the transfers rely on it:
// - written data survives a power cut once its file has been flushed (sync_barrier or
//   sync_full); until then any part of it may be lost;
// - a name created, replaced or removed in a folder (open or open_at with O_CREAT, rename,
//   rename_at, place_at, exchange_at, remove, remove_at, make_directory,
//   make_directory_at) survives once that folder has been flushed (sync_directory,
//   sync_folder); until then the folder may come back in any earlier state of its names,
//   in order;
// - a flushed name keeps whatever data of its file was flushed, and nothing more.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvrn {

// The names in a folder (without "." and ".."), in the order the folder gives them.
struct FolderListing {
  std::vector<std::string> names;
  // Set when reading an entry failed; `names` then holds the entries read before it.
  std::optional<int> entry_error;
};

// How open_folder_at opens a folder.
enum class FolderOpen {
  Own,          // for every call by name in it; a link at the name is refused
  ThroughLink,  // the same, following a link at the name
  // Only to go on from (open_folder_at, make_directory_at, fstat), which needs no right to
  // read the folder; a link at the name is refused (Linux: O_PATH)
  PassThrough,
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added; `mode` (before the umask) applies when the call creates
  // the file.
  virtual std::expected<int, int> open(const std::filesystem::path& path, int flags,
                                       mode_t mode) = 0;
  virtual void close(int fd) = 0;
  // One write(2) at the descriptor's offset (at the end with O_APPEND), repeated while
  // interrupted: the number of bytes taken, which may be fewer than given.
  virtual std::expected<std::size_t, int> write(int fd, std::string_view bytes) = 0;
  // One pwrite(2) at `offset`, repeated while interrupted.
  virtual std::expected<std::size_t, int> write_at(int fd, std::string_view bytes,
                                                   std::uint64_t offset) = 0;
  // ftruncate(2), repeated while interrupted.
  virtual std::expected<void, int> truncate(int fd, std::uint64_t size) = 0;
  // Reserves `size` bytes from offset 0: 0, ENOTSUP when the volume cannot, or the errno.
  virtual int reserve_space(int fd, std::uint64_t size) = 0;
  // Sets the quarantine mark of a downloaded file: 0 or the errno.
  virtual int set_quarantine(int fd, const std::string& value) = 0;
  // The durable flushes of platform/durable.hpp (with their once-only refusal lines).
  virtual std::expected<void, int> sync_barrier(int fd) = 0;
  virtual std::expected<void, int> sync_full(int fd) = 0;
  // Starts writing the `length` bytes of the file's data from `offset` out to the disk
  // without waiting for them: a later flush of the file then finds most of it written, and
  // the flushes of many files so started share the disk's work. It makes nothing durable.
  // 0, or the errno (harmless to ignore).
  virtual int start_writeback(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  // Makes the names in `folder` durable (fsync on the folder). A volume that cannot flush
  // a folder (EINVAL, ENOTSUP) has nothing to flush there.
  virtual std::expected<void, int> sync_directory(const std::filesystem::path& folder) = 0;

  virtual std::expected<struct stat, int> stat(const std::filesystem::path& path) = 0;
  virtual std::expected<struct stat, int> fstat(int fd) = 0;
  // The file's whole content, or nullopt when it does not exist.
  virtual std::expected<std::optional<std::string>, int> read_file(
      const std::filesystem::path& path) = 0;
  virtual std::expected<FolderListing, int> list_directory(const std::filesystem::path& folder) = 0;

  // rename(2): replaces `to` when it exists.
  virtual std::expected<void, int> rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to) = 0;
  // unlink(2); ENOENT is returned like any other error.
  virtual std::expected<void, int> remove(const std::filesystem::path& path) = 0;
  // mkdir(2); EEXIST is returned like any other error.
  virtual std::expected<void, int> make_directory(const std::filesystem::path& path,
                                                  mode_t mode) = 0;
  // chmod(2).
  virtual std::expected<void, int> change_mode(const std::filesystem::path& path, mode_t mode) = 0;

  // A descriptor of the folder at `folder` (following links, as a check of its resolved
  // path does), for the calls below; closed with close().
  virtual std::expected<int, int> open_folder(const std::filesystem::path& folder) = 0;
  // openat(2) of `name` in `folder` with O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC
  // added: a symbolic link fails with ELOOP, a FIFO opens (or fails) at once. The
  // descriptor stays non-blocking, which changes nothing for a regular file.
  virtual std::expected<int, int> open_at(int folder, const std::string& name, int flags,
                                          mode_t mode) = 0;
  // fstatat(2) with AT_SYMLINK_NOFOLLOW: a link is described itself, not what it names.
  virtual std::expected<struct stat, int> stat_at(int folder, const std::string& name) = 0;
  // One read(2) at the descriptor's offset, repeated while interrupted; 0 at the end.
  virtual std::expected<std::size_t, int> read(int fd, std::span<char> into) = 0;
  // renameat(2) within `folder`: replaces the name `to` itself when it exists (a link
  // there is replaced, never followed).
  virtual std::expected<void, int> rename_at(int folder, const std::string& from,
                                             const std::string& to) = 0;
  // Renames `from` to `to` within `folder` only while nothing has the name `to`: EEXIST
  // when something does (a link included), and both names stay as they were. A volume
  // that refuses renameat2's RENAME_NOREPLACE gets a hard link made and `from` removed;
  // one that cannot link either gets a rename after `to` was found free, which a name
  // appearing in that instant can still lose.
  virtual std::expected<void, int> place_at(int folder, const std::string& from,
                                            const std::string& to) = 0;
  // Swaps the names `a` and `b` within `folder` in one step: each then names what the other
  // did (a link there is moved, never followed). ENOENT when either is missing; EINVAL or
  // ENOTSUP when the volume cannot swap names.
  virtual std::expected<void, int> exchange_at(int folder, const std::string& a,
                                               const std::string& b) = 0;
  // unlinkat(2) of a name that is not a folder; ENOENT is returned like any other error.
  virtual std::expected<void, int> remove_at(int folder, const std::string& name) = 0;
  // Makes the names in the open folder durable, as sync_directory does for a path.
  virtual std::expected<void, int> sync_folder(int folder) = 0;

  // Folders below a download target, made and opened by name in their parent, one at a
  // time, so that no link planted on the way is ever followed unasked.
  // mkdirat(2) of `name` in `folder`; EEXIST is returned like any other error.
  virtual std::expected<void, int> make_directory_at(int folder, const std::string& name,
                                                     mode_t mode) = 0;
  // A descriptor of the folder `name` in `folder` (closed with close()); `name` may also be
  // "..", the folder's parent. It never blocks: anything but a folder fails with ENOTDIR
  // (a link too, unless followed; some systems say ELOOP).
  virtual std::expected<int, int> open_folder_at(int folder, const std::string& name,
                                                 FolderOpen how) = 0;

  // fchmod(2) of the open folder itself.
  virtual std::expected<void, int> change_folder_mode(int folder, mode_t mode) = 0;
};

// The operating system's file system; it holds no state of its own.
FileSystem& real_file_system();

// A shared handle to `files` that owns nothing, for a file system that outlives every
// holder of the handle (the real one, a test's).
inline std::shared_ptr<FileSystem> borrowed(FileSystem& files) {
  return std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &files);
}

// A descriptor from a file system, closed through it when the handle is dropped.
class ScopedDescriptor {
 public:
  // `files` must outlive the handle.
  ScopedDescriptor(FileSystem& files, int fd) : files_(&files), fd_(fd) {}
  // open_folder(folder) through `files`.
  static std::expected<ScopedDescriptor, int> open_folder(FileSystem& files,
                                                          const std::filesystem::path& folder) {
    auto fd = files.open_folder(folder);
    if (!fd) return std::unexpected(fd.error());
    return ScopedDescriptor(files, *fd);
  }
  ScopedDescriptor(ScopedDescriptor&& other) noexcept
      : files_(other.files_), fd_(std::exchange(other.fd_, -1)) {}
  ScopedDescriptor& operator=(ScopedDescriptor&&) = delete;
  ~ScopedDescriptor() {
    if (fd_ >= 0) files_->close(fd_);
  }
  int fd() const { return fd_; }

 private:
  FileSystem* files_;
  int fd_;
};

// Forwards every call to `target`, which must outlive it.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
  FileSystem& target() const { return target_; }

  std::expected<int, int> open(const std::filesystem::path& path, int flags, mode_t mode) override {
    return target_.open(path, flags, mode);
  }
  void close(int fd) override { target_.close(fd); }
  std::expected<std::size_t, int> write(int fd, std::string_view bytes) override {
    return target_.write(fd, bytes);
  }
  std::expected<std::size_t, int> write_at(int fd, std::string_view bytes,
                                           std::uint64_t offset) override {
    return target_.write_at(fd, bytes, offset);
  }
  std::expected<void, int> truncate(int fd, std::uint64_t size) override {
    return target_.truncate(fd, size);
  }
  int reserve_space(int fd, std::uint64_t size) override { return target_.reserve_space(fd, size); }
  int set_quarantine(int fd, const std::string& value) override {
    return target_.set_quarantine(fd, value);
  }
  std::expected<void, int> sync_barrier(int fd) override { return target_.sync_barrier(fd); }
  std::expected<void, int> sync_full(int fd) override { return target_.sync_full(fd); }
  int start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override {
    return target_.start_writeback(fd, offset, length);
  }
  std::expected<void, int> sync_directory(const std::filesystem::path& folder) override {
    return target_.sync_directory(folder);
  }
  std::expected<struct stat, int> stat(const std::filesystem::path& path) override {
    return target_.stat(path);
  }
  std::expected<struct stat, int> fstat(int fd) override { return target_.fstat(fd); }
  std::expected<std::optional<std::string>, int> read_file(
      const std::filesystem::path& path) override {
    return target_.read_file(path);
  }
  std::expected<FolderListing, int> list_directory(const std::filesystem::path& folder) override {
    return target_.list_directory(folder);
  }
  std::expected<void, int> rename(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override {
    return target_.rename(from, to);
  }
  std::expected<void, int> remove(const std::filesystem::path& path) override {
    return target_.remove(path);
  }
  std::expected<void, int> make_directory(const std::filesystem::path& path, mode_t mode) override {
    return target_.make_directory(path, mode);
  }
  std::expected<void, int> change_mode(const std::filesystem::path& path, mode_t mode) override {
    return target_.change_mode(path, mode);
  }
  std::expected<int, int> open_folder(const std::filesystem::path& folder) override {
    return target_.open_folder(folder);
  }
  std::expected<int, int> open_at(int folder, const std::string& name, int flags,
                                  mode_t mode) override {
    return target_.open_at(folder, name, flags, mode);
  }
  std::expected<struct stat, int> stat_at(int folder, const std::string& name) override {
    return target_.stat_at(folder, name);
  }
  std::expected<std::size_t, int> read(int fd, std::span<char> into) override {
    return target_.read(fd, into);
  }
  std::expected<void, int> rename_at(int folder, const std::string& from,
                                     const std::string& to) override {
    return target_.rename_at(folder, from, to);
  }
  std::expected<void, int> place_at(int folder, const std::string& from,
                                    const std::string& to) override {
    return target_.place_at(folder, from, to);
  }
  std::expected<void, int> exchange_at(int folder, const std::string& a,
                                       const std::string& b) override {
    return target_.exchange_at(folder, a, b);
  }
  std::expected<void, int> remove_at(int folder, const std::string& name) override {
    return target_.remove_at(folder, name);
  }
  std::expected<void, int> sync_folder(int folder) override { return target_.sync_folder(folder); }
  std::expected<void, int> make_directory_at(int folder, const std::string& name,
                                             mode_t mode) override {
    return target_.make_directory_at(folder, name, mode);
  }
  std::expected<int, int> open_folder_at(int folder, const std::string& name,
                                         FolderOpen how) override {
    return target_.open_folder_at(folder, name, how);
  }
  std::expected<void, int> change_folder_mode(int folder, mode_t mode) override {
    return target_.change_folder_mode(folder, mode);
  }

 private:
  FileSystem& target_;
};

}  // namespace qvrn

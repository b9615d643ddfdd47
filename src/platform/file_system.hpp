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
// Durability, as the transfers rely on it:
// - written data survives a power cut once its file has been flushed (sync_barrier or
//   sync_full); until then any part of it may be lost;
// - a name created, replaced or removed in a folder (open with O_CREAT, rename, remove,
//   make_directory) survives once that folder has been flushed (sync_directory); until
//   then the folder may come back in any earlier state of its names, in order;
// - a flushed name keeps whatever data of its file was flushed, and nothing more.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvrn {

// The names in a folder (without "." and ".."), in the order the folder gives them.
struct FolderListing {
  std::vector<std::string> names;
  // Set when reading an entry failed; `names` then holds the entries read before it.
  std::optional<int> entry_error;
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
};

// The operating system's file system; it holds no state of its own.
FileSystem& real_file_system();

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

 private:
  FileSystem& target_;
};

}  // namespace qvrn

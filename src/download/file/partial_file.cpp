#include "download/file/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "log/log.hpp"

namespace qvrn {
namespace {

// A name that leads elsewhere, or a file that another name shares, is not one to write into.
std::optional<std::string> not_own(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
  return std::nullopt;
}

}  // namespace

PartialFile::PartialFile(const FileSpec& file, const std::filesystem::path& target,
                         FileSystem& files)
    : file_(file),
      target_(target),
      path_(partial_path(target)),
      name_(path_.filename()),
      files_(files) {}

FetchStep PartialFile::create(int folder, const char* context_if_failed) {
  close();
  // The create is exclusive, so the file written is always one this fetch created.
  // Whatever has the name (a link itself, not what it names) goes, and the create is
  // tried once more; should something take the name again in between, it fails.
  constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL;
  auto opened = files_.open_at(folder, name_, CREATE, 0666);
  if (!opened && opened.error() == EEXIST) {
    remove_partial(folder, target_, file_.id, files_);
    opened = files_.open_at(folder, name_, CREATE, 0666);
  }
  if (!opened) return FetchStep::disk_failure(context_if_failed, opened.error());
  fd_ = *opened;
  return FetchStep::ok();
}

void PartialFile::log_not_own(const std::string& what) {
  log_line("download " + file_.id + ": " + path_.string() + " is " + what +
           ", not a partial file of this agent; starting over");
}

std::optional<std::uint64_t> PartialFile::own_length(int folder) {
  auto st = files_.stat_at(folder, name_);
  if (!st) return std::nullopt;
  if (auto what = not_own(*st)) {
    log_not_own(*what);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st->st_size);
}

std::expected<bool, int> PartialFile::open_own(int folder) {
  auto opened = files_.open_at(folder, name_, O_WRONLY, 0);
  if (!opened) {
    // A link (ELOOP), a FIFO without a reader or a socket (ENXIO), a folder (EISDIR), or
    // gone: something other than the file that was checked a moment ago.
    const int err = opened.error();
    if (err == ELOOP || err == ENXIO || err == EISDIR || err == ENOENT) {
      log_not_own(err == ENOENT ? "gone" : "not a regular file");
      return false;
    }
    return std::unexpected(err);
  }
  fd_ = *opened;
  auto st = files_.fstat(fd_);
  if (!st) return std::unexpected(st.error());
  std::optional<std::string> what = not_own(*st);
  if (!what && static_cast<std::uint64_t>(st->st_size) != file_.size) what = "of another length";
  if (what) {
    close();
    log_not_own(*what);
    return false;
  }
  return true;
}

std::optional<FileIdentity> PartialFile::identity() const {
  if (fd_ >= 0) {
    if (auto st = files_.fstat(fd_)) return FileIdentity{st->st_dev, st->st_ino};
  }
  return std::nullopt;
}

void PartialFile::close() {
  if (fd_ >= 0) files_.close(fd_);
  fd_ = -1;
}

}  // namespace qvrn

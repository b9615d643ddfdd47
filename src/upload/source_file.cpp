/*
 * Records a source file's size and modification time, and later opens the file only if both still
 * match. The open descriptor belongs to a move-only object that closes it.
 */
#include "upload/source_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace qvrn {

std::uint64_t modified_ms(const struct stat& st) {
  // Times before 1970 count as 0; the unsigned cast would wrap them.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::expected<SourceFacts, std::string> source_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
  return SourceFacts{static_cast<std::uint64_t>(st.st_size), modified_ms(st)};
}

UploadFailure source_changed_failure() {
  return UploadFailure{"sourceChanged",
                       "the file changed while it was uploading — cancel and upload it again",
                       false};
}

std::expected<SourceFile, SourceFile::Failure> SourceFile::open(const std::filesystem::path& path,
                                                                const SourceFacts& expected) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file check
    // below then rejects it.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(Failure{Problem::Unreadable, "open source: " + last_os_error_text()});
  // Takes ownership at once, so the error returns below close the descriptor.
  SourceFile file(fd);
  struct stat st {};
  // Asks the descriptor, not the path, so the facts belong to the opened file even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(Failure{Problem::Unreadable, "stat source: " + last_os_error_text()});
  }
  if (!S_ISREG(st.st_mode) ||
      SourceFacts{static_cast<std::uint64_t>(st.st_size), modified_ms(st)} != expected) {
    return std::unexpected(Failure{Problem::Changed, ""});
  }
  return file;
}

SourceFile::SourceFile(SourceFile&& other) noexcept : fd_(other.fd_) {
  // Keeps the moved-from object from closing the same descriptor.
  other.fd_ = -1;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qvrn

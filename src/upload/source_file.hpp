// The facts of a source file that tell whether it changed since its upload started, and
// the one way a part or a run reads it: opened without blocking and checked on the open
// descriptor.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "upload/upload_failure.hpp"

namespace qvrn {

struct SourceFacts {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool operator==(const SourceFacts&) const = default;
};

// Whole milliseconds since the Unix epoch (seconds × 1000 + nanoseconds ÷ 1,000,000); 0
// for a time before the epoch.
std::uint64_t modified_ms(const struct stat& st);

// Size and modified_ms of `path`, following symbolic links. The error is the operating
// system's text.
std::expected<SourceFacts, std::string> source_facts(const std::filesystem::path& path);

// {"sourceChanged", "the file changed while it was uploading — cancel and upload it again",
// false}: the source is no longer the file the upload started from.
UploadFailure source_changed_failure();

// An open source file, closed with the object.
class SourceFile {
 public:
  enum class Problem {
    Unreadable,  // open or fstat failed; `text` says why
    Changed,     // not a regular file, or its size or modification time is not `expected`
  };
  struct Failure {
    Problem problem;
    std::string text;  // "open source: {os error}" / "stat source: {os error}"; empty for Changed
  };

  // Opens `path` read-only without blocking (a FIFO or a device put in the file's place
  // cannot hold the caller in open), close-on-exec, without becoming the caller's terminal.
  // The path is followed as the client gave it, as every check of the upload does; what
  // counts is what the descriptor then shows: a regular file with `expected` size and
  // modification time.
  static std::expected<SourceFile, Failure> open(const std::filesystem::path& path,
                                                 const SourceFacts& expected);

  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&&) = delete;
  SourceFile(const SourceFile&) = delete;
  ~SourceFile();

  int fd() const { return fd_; }

 private:
  explicit SourceFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qvrn

// The partial file {name}.qvpart of one fetch, beside its target, and the descriptor the
// fetch writes it through. Internal to the fetcher (fetcher.hpp).
//
// The file is reached by its name in the target's open folder (given to each call), never
// through a symbolic link. The fetch writes only into a file it created exclusively, or
// into one it takes over from an earlier fetch: a regular file with one link and the
// file's full length, checked on the open descriptor. Anything else under the name is
// logged ("… is {what}, not a partial file of this agent; starting over") and replaced.
//
// The descriptor is opened and closed by one thread while no other uses it; while it is
// open, any thread may write through fd().
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "download/file/fetch_step.hpp"
#include "download/journal/download_journal.hpp"
#include "download/plan/download_request.hpp"
#include "platform/file_system.hpp"

namespace qvrn {

class PartialFile {
 public:
  // The partial file of `file` fetched to `target`; none open yet. Both outlive it.
  PartialFile(const FileSpec& file, const std::filesystem::path& target, FileSystem& files);
  ~PartialFile() { close(); }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Closes any descriptor held, removes whatever has the partial file's name in `folder`
  // and creates it anew, exclusively. Failed (FetchStep::disk_failure with
  // `context_if_failed`) when it cannot be created.
  FetchStep create(int folder, const char* context_if_failed);
  // The length of the partial file when it is one the fetch may take over: a regular file
  // with one link (logged when something else has its name); nullopt otherwise.
  std::optional<std::uint64_t> own_length(int folder);
  // Opens the partial file for a resume; false (logged) when what opened is not such a file
  // of the full length: the fetch then starts fresh. The error is an errno value.
  std::expected<bool, int> open_own(int folder);
  void close();

  // The open descriptor, or -1.
  int fd() const { return fd_; }
  // Gives the open descriptor away (to the file's commit); -1 from then on.
  int release() { return std::exchange(fd_, -1); }
  // The open file's identity; nullopt when none is open or it cannot be looked at.
  std::optional<FileIdentity> identity() const;
  // The partial file's name in the target's folder.
  const std::string& name() const { return name_; }

 private:
  void log_not_own(const std::string& what);

  const FileSpec& file_;
  const std::filesystem::path target_;
  const std::filesystem::path path_;
  const std::string name_;
  FileSystem& files_;
  int fd_ = -1;
};

}  // namespace qvrn

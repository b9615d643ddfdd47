// Moving finished downloads into place, many at a time.
//
// A written file (every byte in its partial file, checked, marked) is committed in three
// steps that a group of files shares:
//   1. each file is flushed (sync_full), the files of the group side by side, so that the
//      disk takes their flushes together instead of one after the other;
//   2. each flushed file is moved from its partial name to its target's name, never
//      replacing a file without `overwrite` (another file that took the name meanwhile is
//      kept, and this one takes the job's next free name), and the name moved must lead to
//      the very file written;
//   3. each folder that took a file is flushed once.
// Only then is a file done (and its journal removed). So a power cut never leaves a name on
// bytes that were not flushed, and no file reported done loses its name to one: until its
// folder's flush it is still a partial file, which a later fetch takes over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "download/file/fetch_outcome.hpp"
#include "download/file/flush_crew.hpp"
#include "platform/file_system.hpp"

namespace qvrn {

// How many names a finished file tries when others keep taking them before it is moved.
inline constexpr int MAX_PLACE_TRIES = 100;

// A file whose bytes are all in its partial file, which is still open and not yet flushed.
struct WrittenFile {
  std::string id;                // the file's id, for log lines
  std::filesystem::path target;  // its target path; the partial file is beside it
  int folder = -1;               // the target's folder, open until the commit returns
  int fd = -1;                   // the partial file; the commit closes it
  dev_t device = 0;              // the partial file as written: the file the move must place
  ino_t inode = 0;
  bool overwrite = false;  // the move may replace a file at the target's name
  // Without overwrite, the name to take instead when another file took the target's (see
  // FetchContext); unset or nullopt: the file fails with renameFailed.
  std::function<std::optional<std::string>()> next_free_name;
  std::uint64_t resumed_bytes = 0;
  // Bytes of the file that no journal names: what a kill before the commit loses.
  std::uint64_t unrecorded_bytes = 0;
  // A journal may name the file: it is removed once the file is in place.
  bool journal = true;
  // Keeps `folder` open when the fetch opened it itself (its caller gave it none).
  std::unique_ptr<ScopedDescriptor> own_folder;
};

// Commits `files` as one group (all three steps above) through `disk`, closing every
// descriptor, and returns each file's outcome in order: Done, or Failed with diskWrite or
// diskFull ("flush file", "flush folder"), renameFailed ("move into place") or
// partialReplaced. A failed file keeps its partial file and journal. The files are flushed
// on `crew`'s lanes, or one after the other without one.
std::vector<FetchOutcome> commit_files(std::span<WrittenFile> files, FileSystem& disk,
                                       FlushCrew* crew = nullptr);

}  // namespace qvrn

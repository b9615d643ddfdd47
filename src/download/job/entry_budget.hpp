// What the file entries of download jobs may make the agent hold, in bytes, beside the
// count of files a job holds (MAX_FILES_PER_JOB): each job within its own budget, and all
// jobs that have not ended within one budget of the agent's. A job takes its entries' bytes
// when they are added and gives them back when it ends (it then lets go of their ids and
// path keys) or is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "download/plan/download_request.hpp"

namespace qvrn {

// What a job keeps for each segment of a relative path beside the segment's bytes.
inline constexpr std::uint64_t ENTRY_SEGMENT_BYTES = 32;
inline constexpr std::uint64_t MAX_ENTRY_BYTES_PER_JOB = 256ULL << 20;
inline constexpr std::uint64_t MAX_ENTRY_BYTES_PER_AGENT = 512ULL << 20;
inline constexpr std::string_view JOB_ENTRIES_FULL_MESSAGE =
    "at most 256 MiB of file entries per job — start another job for the rest";
inline constexpr std::string_view AGENT_ENTRIES_FULL_MESSAGE =
    "at most 512 MiB of file entries in all unfinished jobs — add the rest when a job has ended";

// The bytes a job keeps for `file` while it exists: its id twice (queued, and among the
// job's ids), its url and contentVersion, its relative path twice (as segments, and as the
// key by which clashes are found) and ENTRY_SEGMENT_BYTES for each segment.
std::uint64_t entry_bytes(const FileSpec& file);

// The agent's budget, shared by all its jobs; safe to use from any thread.
class EntryBudget {
 public:
  explicit EntryBudget(std::uint64_t limit = MAX_ENTRY_BYTES_PER_AGENT) : limit_(limit) {}

  // Takes `bytes` when they fit beside what is taken already; false, taking nothing,
  // otherwise.
  bool take(std::uint64_t bytes);
  // Returns bytes that take() gave.
  void give_back(std::uint64_t bytes);
  std::uint64_t taken() const { return taken_.load(); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace qvrn

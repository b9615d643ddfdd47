// What fetching one file of a download job came to.
#pragma once

#include <cstdint>
#include <string>

namespace qvrn {

struct FetchOutcome {
  enum class Kind {
    Done,
    Skipped,
    Cancelled,
    Failed,
    // Every byte is written and the file was handed over to be committed with others; its
    // outcome (Done or Failed) comes from that commit.
    Committing,
  };
  Kind kind = Kind::Done;
  std::uint64_t resumed_bytes = 0;  // Done: bytes taken over from an earlier partial file
  std::string failure;              // Failed: the wire kind (pathConflict, network, …)
  std::string message;              // Failed
  // Done: the name the file took in its folder when another file had taken its target's
  // name during the fetch; empty when it has its target's name.
  std::string placed_name;
  bool operator==(const FetchOutcome&) const = default;

  // Failed with diskFull (ENOSPC, EDQUOT) or diskWrite, "{context}: {error}".
  static FetchOutcome disk_failure(const char* context, int err);
};

}  // namespace qvrn

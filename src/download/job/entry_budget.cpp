/*
 * Sizes a file entry and keeps a lock-free total of such bytes, which a compare-exchange loop
 * raises only within the limit.
 */
#include "download/job/entry_budget.hpp"

namespace qvrn {

std::uint64_t entry_bytes(const FileSpec& file) {
  std::uint64_t path = file.segments.empty() ? 0 : file.segments.size() - 1;  // the "/"s
  for (const std::string& segment : file.segments) path += segment.size();
  const std::uint64_t version = file.content_version ? file.content_version->size() : 0;
  return 2 * file.id.size() + file.url.size() + version + 2 * path +
         ENTRY_SEGMENT_BYTES * file.segments.size();
}

bool EntryBudget::take(std::uint64_t bytes) {
  std::uint64_t now = taken_.load();
  do {
    // While give_back returns only what was taken, taken_ never passes limit_, so this subtraction
    // cannot wrap, as now + bytes could.
    if (bytes > limit_ - now) return false;
  } while (!taken_.compare_exchange_weak(now, now + bytes));
  return true;
}

void EntryBudget::give_back(std::uint64_t bytes) {
  taken_.fetch_sub(bytes);
}

}  // namespace qvrn

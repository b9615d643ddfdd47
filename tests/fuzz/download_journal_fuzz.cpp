// A download journal ({name}.qvpart.json) as the fetcher finds it. What parses must write
// back to the same journal, and a resume plan never names a chunk beyond the plan.
#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto journal = qvrn::parse_journal(qvrn::fuzz::bytes_of(data, size));
  if (!journal) {
    FUZZ_CHECK(!journal.error().empty());
    return 0;
  }
  auto again = qvrn::parse_journal(qvrn::journal_text(*journal));
  FUZZ_CHECK(again && *again == *journal);

  if (journal->chunk_size == 0) return 0;
  auto plan = qvrn::check_resume(std::optional(*journal), journal->size, journal->size,
                                 journal->chunk_size, journal->content_version);
  if (plan) {
    FUZZ_CHECK(!plan->done.empty());
    FUZZ_CHECK(*plan->done.rbegin() < qvrn::chunk_count(journal->size, journal->chunk_size));
    FUZZ_CHECK(journal->etag && plan->etag == *journal->etag);
  }
  return 0;
}

// An upload journal as the loader finds it: the header file's bytes, then (after the first
// NUL byte, if any) the part file's bytes. What loads must write back to the same journal.
#include <string>

#include "fuzz_check.hpp"
#include "upload/journal/upload_journal.hpp"

namespace {
// The id the seeds use; the loader refuses a header that names another upload.
const std::string ID = "up-1";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qvrn::fuzz::bytes_of(data, size);
  const auto split = input.find('\0');
  const std::string_view header_bytes = input.substr(0, split);
  const std::string_view part_bytes =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  // The part lines are read against any plan size, also without a valid header.
  const std::uint32_t any_total = static_cast<std::uint32_t>(size * 7919u);
  for (const auto& [n, etag] : qvrn::read_part_lines(ID, any_total, part_bytes)) {
    FUZZ_CHECK(n >= 1 && n <= any_total);
    FUZZ_CHECK(!etag.empty());
  }

  auto header = qvrn::read_journal_header(ID, header_bytes);
  if (!header) {
    FUZZ_CHECK(header.error().os_error == 0);
    FUZZ_CHECK(header.error().message.starts_with("header " + ID + ": "));
    return 0;
  }
  FUZZ_CHECK(header->upload_id == ID);
  auto again = qvrn::parse_header(qvrn::header_text(*header));
  FUZZ_CHECK(again && *again == *header);

  const auto parts = qvrn::read_part_lines(ID, header->parts_total, part_bytes);
  std::string written;
  for (const auto& [n, etag] : parts) {
    FUZZ_CHECK(n >= 1 && n <= header->parts_total && !etag.empty());
    written += qvrn::part_line_text(n, etag);
  }
  FUZZ_CHECK(qvrn::read_part_lines(ID, header->parts_total, written) == parts);
  return 0;
}

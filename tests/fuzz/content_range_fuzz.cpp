// A ranged GET's Content-Range header. What parses is "bytes {first}-{last}/{total}" in
// plain digits and reads back the same when written out again.
#include <string>

#include "download/file/fetch_file.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header = qvrn::fuzz::bytes_of(data, size);
  auto range = qvrn::parse_content_range(header);
  if (!range) return 0;
  FUZZ_CHECK(header.starts_with("bytes "));
  for (char c : header.substr(6)) FUZZ_CHECK((c >= '0' && c <= '9') || c == '-' || c == '/');
  const std::string written = "bytes " + std::to_string(range->first) + "-" +
                              std::to_string(range->last) + "/" + std::to_string(range->total);
  FUZZ_CHECK(qvrn::parse_content_range(written) == range);
  return 0;
}

// A download file's relativePath and the file-name rule it applies to every segment: the
// segments are safe single names, and renaming inside a job always finds a new key.
#include <set>
#include <string>

#include "download/plan/component_name.hpp"
#include "download/plan/relative_path.hpp"
#include "fuzz_check.hpp"

namespace {

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

bool forbidden(unsigned char c) {
  return c < 0x20 ||
         std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
}

void check_name(std::string_view in) {
  const std::string name = qvrn::sanitize_component(in);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(characters(name) <= qvrn::MAX_COMPONENT_CHARS);
  FUZZ_CHECK(name.size() <= qvrn::MAX_NAME_BYTES);
  for (unsigned char c : name) FUZZ_CHECK(!forbidden(c));
  // Only a cut at the length limit can leave a trailing dot or space; otherwise the rule
  // has nothing left to change.
  if (!name.ends_with('.') && !name.ends_with(' '))
    FUZZ_CHECK(qvrn::sanitize_component(name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qvrn::fuzz::bytes_of(data, size);
  check_name(text);

  auto segments = qvrn::split_relative_path(text);
  if (!segments) {
    FUZZ_CHECK(segments.error().starts_with("relativePath "));
    return 0;
  }
  FUZZ_CHECK(!segments->empty() && segments->size() <= qvrn::MAX_PATH_SEGMENTS);
  for (const std::string& segment : *segments) {
    FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
    for (unsigned char c : segment) FUZZ_CHECK(!forbidden(c));
  }
  // The joined path splits back into the same segments, unless the rule itself made it
  // longer ("_" before a device name) or a cut left a trailing dot or space to trim.
  const std::string joined = qvrn::join_segments(*segments);
  bool settled = joined.size() <= qvrn::MAX_RELATIVE_PATH_BYTES;
  for (const std::string& segment : *segments)
    settled = settled && !segment.ends_with('.') && !segment.ends_with(' ');
  if (settled) {
    auto resplit = qvrn::split_relative_path(joined);
    FUZZ_CHECK(resplit && *resplit == *segments);
  }

  FUZZ_CHECK(segments->back().size() <= qvrn::MAX_FILE_NAME_BYTES);
  for (const std::string& segment : *segments) FUZZ_CHECK(segment.size() <= qvrn::MAX_NAME_BYTES);
  qvrn::JobPaths paths;
  FUZZ_CHECK(paths.claim(*segments) == *segments);
  for (int i = 0; i < 3; ++i) {
    const auto renamed = paths.claim(*segments);
    FUZZ_CHECK(renamed.size() == segments->size());
    FUZZ_CHECK(renamed != *segments);
    FUZZ_CHECK(renamed.back().size() <= qvrn::MAX_FILE_NAME_BYTES);
  }
  return 0;
}

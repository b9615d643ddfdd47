#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qvrn {
namespace {

TEST(AsciiLower, OnlyTheLettersAToZChange) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::string_view lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Length", "content-length"},
      {"ETAG", "etag"},
      {"HTTPS://Example.COM:443", "https://example.com:443"},
      {"@[`{", "@[`{"},                                    // the neighbours of A-Z and a-z
      {"\xC3\x84rger \xC3\xA4", "\xC3\x84rger \xC3\xA4"},  // bytes above 0x7F stay as they are
      {"a\0B"sv, "a\0b"sv},  // a NUL byte neither ends nor breaks the text
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_lower(c.text), c.lowered) << c.text;
}

}  // namespace
}  // namespace qvrn

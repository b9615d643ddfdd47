#include "download/plan/component_name.hpp"

#include <gtest/gtest.h>

namespace qvrn {
namespace {

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SanitizeComponent, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {". . .", "_"},
      {"report.pdf", "report.pdf"},
      {".hidden", ".hidden"},
      {"notes. . ", "notes"},
      {"a/b:c", "a_b_c"},
      {"a\tb\nc", "a_b_c"},
      {"x\x7fy", "x\x7fy"},
      {"q\"*<>?\\|", "q_______"},
      {"con", "_con"},
      {"Con.txt", "_Con.txt"},
      {"LPT9.tar.gz", "_LPT9.tar.gz"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"con .txt", "con .txt"},
      {"CON.", "_CON"},
      {"nul", "_nul"},
      {std::string(250, 'a'), std::string(200, 'a')},
      // 200 characters, but no more than 255 bytes: a file system takes no longer name.
      {repeat("\U0001F600", 200), repeat("\U0001F600", 63)},
      {repeat("\u4e2d", 120), repeat("\u4e2d", 85)},
      {std::string(255, 'a'), std::string(200, 'a')},
      {std::string(199, 'a') + ". b", std::string(199, 'a') + "."},
      {"\u00e9", "\u00e9"},
      {"e\u0301", "e\u0301"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(sanitize_component(input), output) << input;
}

// Room kept for a suffix the caller adds: names that fit keep their exact form, longer
// ones are cut on a character boundary.
TEST(SanitizeComponent, ReservedBytes) {
  struct Case {
    std::string input;
    std::size_t reserved;
    std::string output;
  };
  const Case cases[] = {
      {repeat("\u00e9", 119) + "a", 16, repeat("\u00e9", 119) + "a"},  // 239 bytes: fits
      {repeat("\u00e9", 120), 16, repeat("\u00e9", 119)},              // 240 bytes
      {repeat("\u4e2d", 120), 16, repeat("\u4e2d", 79)},               // 237 of 239 bytes
      {repeat("\U0001F600", 60) + "ab", 16, repeat("\U0001F600", 59)},
      {"report.pdf", 16, "report.pdf"},
      {std::string(300, '\x80'), 16, std::string(239, '\x80')},  // no boundary at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_component(c.input, c.reserved), c.output) << c.input;
    EXPECT_LE(sanitize_component(c.input, c.reserved).size(), MAX_NAME_BYTES - c.reserved);
  }
}

}  // namespace
}  // namespace qvrn

/*
 * Checks sanitize_component against a table of inputs and the exact names expected back, covering
 * replaced characters, trimmed ends, reserved device names and the length limit.
 */
#include "core/names.hpp"

#include <gtest/gtest.h>

namespace qvrn::core {
namespace {

// n counts copies, not bytes: 200 copies of a four-byte emoji make 800 bytes, so the rows built
// with it show that the limit of 200 counts characters.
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
      {repeat("\U0001F600", 200), repeat("\U0001F600", 200)},
      {repeat("\U0001F600", 201), repeat("\U0001F600", 200)},
      {std::string(199, 'a') + ". b", std::string(199, 'a') + "."},
      {"\u00e9", "\u00e9"},
      {"e\u0301", "e\u0301"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const auto& [input, output] : cases) EXPECT_EQ(sanitize_component(input), output) << input;
}

}  // namespace
}  // namespace qvrn::core

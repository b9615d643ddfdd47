/*
 * Redraws a block of lines in place by moving the cursor up over the remembered frame, clearing
 * from there down and writing the new text, which works only while no line is wide enough to wrap.
 */
#include "live_area.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "platform/file_io.hpp"

namespace qvrnctl {
namespace {

constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
constexpr std::string_view CLEAR_BELOW = "\x1b[J";

void put(const std::string& bytes) {
  (void)qvrn::write_all(STDOUT_FILENO, bytes);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

bool stdout_is_terminal() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

TerminalSize terminal_size() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    return {size.ws_col, size.ws_row};
  }
  return {};
}

LiveArea::LiveArea() {
  put(std::string(HIDE_CURSOR));
}

LiveArea::~LiveArea() {
  put(std::string(SHOW_CURSOR));
}

std::string LiveArea::rewind() const {
  // With no frame the upward move is left out, because terminals take a count of 0 as 1 and would
  // wipe the line above.
  if (frame_.empty()) return std::string(CLEAR_BELOW);
  return fmt::format("\r\x1b[{}A{}", frame_.size(), CLEAR_BELOW);
}

void LiveArea::draw(const std::vector<std::string>& lines) {
  // Built before frame_ changes, since the rewind must climb the old frame's height.
  const std::string out = rewind() + joined(lines);
  frame_ = lines;
  put(out);
}

void LiveArea::note(const std::string& line) {
  put(rewind() + line + "\n" + joined(frame_));
}

}  // namespace qvrnctl

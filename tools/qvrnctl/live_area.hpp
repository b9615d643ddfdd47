// Lines redrawn in place at the bottom of a terminal, with notes printed above them.
#pragma once

#include <string>
#include <vector>

namespace qvrnctl {

// True when standard output is a terminal that understands cursor movement.
bool stdout_is_terminal();

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};
TerminalSize terminal_size();

class LiveArea {
 public:
  LiveArea();   // hides the cursor
  ~LiveArea();  // leaves the last frame on screen and shows the cursor again
  LiveArea(const LiveArea&) = delete;
  LiveArea& operator=(const LiveArea&) = delete;

  // Replaces the frame drawn last with `lines`.
  void draw(const std::vector<std::string>& lines);
  // Prints `line` above the frame, which stays below it.
  void note(const std::string& line);

 private:
  std::string rewind() const;
  std::vector<std::string> frame_;
};

}  // namespace qvrnctl

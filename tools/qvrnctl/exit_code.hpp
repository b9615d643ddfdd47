// What qvrnctl's exit status means; scripts may rely on these values.
#pragma once

#include <string_view>

namespace qvrnctl {

enum class ExitCode : int {
  Done = 0,
  TransferFailed = 1,
  Usage = 2,
  AgentUnreachable = 3,
  Interrupted = 130,
};

inline int to_int(ExitCode code) {
  return static_cast<int>(code);
}

// The help text's account of the codes above.
inline constexpr std::string_view EXIT_CODES_HELP =
    "Exit codes:\n"
    "  0    done: every request answered, every transfer completed\n"
    "  1    a transfer failed or was cancelled, or the agent refused a request\n"
    "  2    usage: a bad command line, or parameters the agent found invalid\n"
    "  3    the agent cannot be reached (none answers, it went away, or the socket is not\n"
    "       this user's own: its folder, or the process on it, belongs to someone else)\n"
    "  130  interrupted (Ctrl-C); transfers this command started are paused, not lost\n";

}  // namespace qvrnctl

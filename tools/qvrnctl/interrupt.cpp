#include "interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qvrnctl {
namespace {

// The self-pipe: written by the handler, set once before the handlers exist. A signal
// handler can reach nothing but such a file-level value.
int pipe_fds[2] = {-1, -1};

extern "C" void on_interrupt(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

void catch_interrupts() {
  if (pipe_fds[0] >= 0) return;
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int interrupt_fd() {
  return pipe_fds[0];
}

bool interrupted() {
  if (pipe_fds[0] < 0) return false;
  pollfd watch{pipe_fds[0], POLLIN, 0};
  return ::poll(&watch, 1, 0) > 0;
}

}  // namespace qvrnctl

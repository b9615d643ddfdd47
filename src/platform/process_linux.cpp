#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace qvrn {

std::expected<void, std::string> wait_for_process_exit(pid_t pid) {
  // pidfd_open stands in for kqueue's EVFILT_PROC/NOTE_EXIT: the descriptor becomes
  // readable when the process exits.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    if (errno == ESRCH) return {};
    return std::unexpected(last_os_error_text());
  }
  pollfd watch{static_cast<int>(fd), POLLIN, 0};
  while (true) {
    const int rc = ::poll(&watch, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      const std::string error = last_os_error_text();
      ::close(static_cast<int>(fd));
      return std::unexpected(error);
    }
    if (rc == 0) continue;
    break;
  }
  ::close(static_cast<int>(fd));
  if ((watch.revents & POLLIN) != 0) return {};
  char message[96];
  std::snprintf(message, sizeof message, "unexpected process event (flags 0x%x, fflags 0x0)",
                static_cast<unsigned>(watch.revents));
  return std::unexpected(std::string(message));
}

int probe_process(pid_t pid) {
  return ::kill(pid, 0) == 0 ? 0 : errno;
}

std::expected<void, std::string> make_process_undumpable() {
  std::string failed;
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) {
    failed = "core file limit 0: " + last_os_error_text();
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    if (!failed.empty()) failed += "; ";
    failed += "PR_SET_DUMPABLE 0: " + last_os_error_text();
  }
  if (!failed.empty()) return std::unexpected(failed);
  return {};
}

bool signal_ignored(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : STOP_SIGNALS) sigaddset(&set, number);
  return set;
}

}  // namespace

void take_stop_signals_in_this_thread() {
  const sigset_t stop = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

void resume_calls_interrupted_by(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) return;
  current.sa_flags |= SA_RESTART;
  ::sigaction(signal_number, &current, nullptr);
}

void limit_heap_arenas(int arenas) {
  // glibc reads its own limit from either variable at start; that one stays in force.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)) {
    return;
  }
  ::mallopt(M_ARENA_MAX, arenas);
}

void set_thread_name(const std::string& name) {
  // Linux keeps 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void run_as_background_thread() {
  const sigset_t stop = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Both act on the calling thread alone: Linux keeps a policy and a nice value per thread.
  const sched_param normal{};
  ::sched_setscheduler(0, SCHED_BATCH, &normal);
  // PRIO_PROCESS with the process id reads the first thread's own nice value.
  errno = 0;
  const int io_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (errno != 0) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), background_nice(io_nice));
}

}  // namespace qvrn

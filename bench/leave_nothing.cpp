#include "leave_nothing.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <system_error>

namespace qvrn::bench {
namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

std::filesystem::path make_private_folder() {
  const char* parent = std::getenv("TMPDIR");
  std::string pattern = std::string(parent && *parent ? parent : "/tmp") + "/qvrn-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("bench: cannot make its temporary folder");
    std::exit(1);
  }
  return pattern;
}

// The pids of this process's children, as the kernel lists them for each of its threads.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid = 0; list >> pid;) found.push_back(pid);
  }
  return found;
}

// Kills the group `group` and every child left, over and over as orphans are handed to this
// subreaper, until no descendant is left to reap.
void kill_everything(pid_t group) {
  ::kill(-group, SIGKILL);
  while (true) {
    for (const pid_t pid : children()) {
      ::kill(-pid, SIGKILL);  // a child that made a group of its own, with its group
      ::kill(pid, SIGKILL);
    }
    if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) return;
  }
}

[[noreturn]] void run_body(const std::function<int()>& body, const std::filesystem::path& folder,
                           const sigset_t& old_mask, pid_t keeper) {
  ::setpgid(0, 0);
  die_with_parent();
  if (::getppid() != keeper) ::_exit(1);  // the keeper is already gone
  ::setenv("TMPDIR", folder.c_str(), 1);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  int code = 1;
  try {
    code = body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
  }
  std::exit(code);
}

}  // namespace

void die_with_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

int run_leaving_nothing(const std::function<int()>& body,
                        const std::vector<std::filesystem::path>& also_remove) {
  sigset_t watched, old_mask;
  sigemptyset(&watched);
  for (const int sig : STOP_SIGNALS) sigaddset(&watched, sig);
  sigaddset(&watched, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &watched, &old_mask);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::filesystem::path folder = make_private_folder();
  const pid_t keeper = ::getpid();
  std::fflush(nullptr);
  const pid_t worker = ::fork();
  if (worker < 0) {
    std::perror("bench: fork failed");
    std::filesystem::remove(folder);
    return 1;
  }
  if (worker == 0) run_body(body, folder, old_mask, keeper);
  ::setpgid(worker, worker);  // also here, so the group exists before any signal is forwarded

  int code = 1;
  int stopped_by = 0;
  while (stopped_by == 0) {
    siginfo_t info{};
    if (::sigwaitinfo(&watched, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      stopped_by = info.si_signo;
      break;
    }
    int status = 0;
    bool worker_ended = false;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (pid != worker) continue;  // an orphan handed over: reaped, nothing more
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      worker_ended = true;
    }
    if (worker_ended) break;
  }
  kill_everything(worker);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  for (const auto& path : also_remove) std::filesystem::remove_all(path, ignored);
  if (stopped_by != 0) {
    std::fprintf(stderr, "bench: stopped by signal %d; its processes and folders are removed\n",
                 stopped_by);
    ::signal(stopped_by, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, stopped_by);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(stopped_by);
    return 128 + stopped_by;
  }
  return code;
}

}  // namespace qvrn::bench

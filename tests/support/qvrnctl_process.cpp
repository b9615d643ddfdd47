/*
 * Starts qvrnctl as a child process, on plain pipes or on a pseudo-terminal, and gathers its
 * output and exit code. The constructor forks and returns at once; wait_for() and finish() then
 * call pump(), which moves whatever is ready into result_. A descriptor becomes -1 when its stream
 * ends, and that is how the loops know there is nothing left to read. The destructor kills a child
 * that was not reaped.
 */
#include "support/qvrnctl_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace qvrn::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string qvrnctl_binary() {
  return QVRNCTL_BINARY;
}

}  // namespace

Ctl::Ctl(const std::vector<std::string>& args, const Env& env, const std::string& input,
         std::optional<winsize> terminal) {
  std::vector<std::string> argv_text{qvrnctl_binary()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  Env all{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  // The child gets a built environment instead of the test's own; only the sanitizer settings pass
  // through. Entries of `env` are assigned last and win.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) all[keep] = v;
  }
  if (terminal) all["TERM"] = "xterm";
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
  // These arrays point into argv_text and env_text, which must not change from here on. They are
  // built before the fork so that the child has nothing to allocate before execve.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (terminal) {
    int master = -1;
    winsize size = *terminal;
    pid_ = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // A terminal merges standard output and standard error, so both end up in result_.out. `input`
    // is not sent on this path.
    out_fd_ = master;
    return;
  }
  int in[2], out[2], err[2];
  // dup2 clears close-on-exec on its copies, so the child keeps just descriptors 0, 1 and 2.
  // Without the flag it would hold the write end of its own input and never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  (void)!::write(in[1], input.data(), input.size());  // far below a pipe's capacity
  ::close(in[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Ctl::~Ctl() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Ctl::interrupt() {
  ::kill(pid_, SIGINT);
}

bool Ctl::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches all standard output so far, so text that came before the call matches at once.
  // Standard error is drained too but not searched.
  while (result_.out.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pump(50ms);
  }
  return true;
}

CtlResult Ctl::finish(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) pump(100ms);
  // Reaping comes after draining, because a child blocked on a full pipe could not exit. If the
  // deadline passes first, the code stays unset and the destructor ends the child.
  while (!exited_ && Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // Exit status 3 gives 3, and death by SIGKILL gives -9, so a signal cannot be mistaken for
      // an exit code.
      result_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return result_;
}

void Ctl::pump(std::chrono::milliseconds timeout) {
  // poll() ignores negative descriptors, so a closed stream can keep its place here.
  pollfd watch[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(watch, 2, static_cast<int>(timeout.count())) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (watch[i].fd < 0 || watch[i].revents == 0) continue;
    char chunk[65536];
    // A hang-up also lands here. Zero means end of input, and an error is treated the same, since
    // on Linux a pseudo-terminal's master reports EIO once the child's side is closed.
    const ssize_t n = ::read(watch[i].fd, chunk, sizeof chunk);
    if (n > 0) {
      (i == 0 ? result_.out : result_.err).append(chunk, static_cast<std::size_t>(n));
    } else {
      ::close(watch[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a final line feed `end` is npos, and substr clamps the length to the rest of the
    // text. Text that ends in a line feed adds no empty last line.
    const std::string line = text.substr(start, end - start);
    json value = json::parse(line, nullptr, false);
    EXPECT_TRUE(value.is_object()) << "not a JSON line: " << line;
    lines.push_back(std::move(value));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// An event of `name` among `lines` whose data has `key` = `value`.
bool has_event(const std::vector<json>& lines, const std::string& name, const std::string& key,
               const json& value) {
  // A missing key reads as null, so asking for a null `value` also matches an event that lacks the
  // key.
  return std::ranges::any_of(lines, [&](const json& line) {
    return line.value("event", "") == name && line["data"].is_object() &&
           line["data"].value(key, json()) == value;
  });
}

}  // namespace qvrn::test

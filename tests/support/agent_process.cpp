/*
 * Runs the agent binary as a child process whose standard output is a pipe and whose standard
 * error is a temporary file. The constructor forks and executes it, wait_ready reads the first
 * line and takes the socket path from it, and wait_exit reaps the child and keeps its code. That
 * kept code tells the destructor whether there is still a process to kill. Standard error can be
 * read again at any moment because it lives in a file, which the destructor searches for race
 * reports and then removes.
 */
#include "support/agent_process.hpp"

#include "support/line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace qvrn::test {
namespace {

using Clock = std::chrono::steady_clock;

// The pid keeps test processes that run side by side apart, the counter the agents within one: the
// second agent of process 4321 gets qvrn-agent-stderr-4321-2.
std::filesystem::path fresh_stderr_file() {
  static int counter = 0;
  return std::filesystem::temp_directory_path() /
         ("qvrn-agent-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
}

pid_t spawn(const AgentLaunch& launch, int stdout_fd, const std::filesystem::path& stderr_file) {
  std::vector<std::string> argv_text = launch.prefix;
  argv_text.push_back(agent_binary());
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::map<std::string, std::optional<std::string>> env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  // Applied last, so the launch's values win over PATH and the sanitizer options. A nullopt value
  // stays in the map but is skipped below, which leaves the variable unset in the child.
  for (const auto& [k, v] : launch.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) {
    if (v) env_text.push_back(k + "=" + *v);
  }
  // These pointers lead into argv_text and env_text, which must not change any more. All
  // allocation happens before the fork, since in the child of a threaded process the heap's lock
  // may be held by a thread that no longer exists.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A failed exec shows as exit code 127. The child leaves with _exit, so the test's exit handlers
  // and buffered output do not run a second time.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null_fd, 0);
    ::dup2(stdout_fd, 1);
    ::dup2(err_fd, 2);
    // The agent as run by the prefix may need to reach files the test created.
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string agent_binary() {
  if (const char* path = std::getenv("QVRN_AGENT_BINARY")) return path;
  return QVRN_AGENT_BINARY;
}

AgentProcess::AgentProcess(const AgentLaunch& launch) : stderr_file_(fresh_stderr_file()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The child's end must survive exec: dup2 in the child clears O_CLOEXEC on fd 1.
  pid_ = spawn(launch, fds[1], stderr_file_);
  ::close(fds[1]);
  // With the parent's copy of the write end closed, the pipe reports end of output once nothing on
  // the child's side holds it open.
  stdout_fd_ = fds[0];
}

AgentProcess::~AgentProcess() {
  // A set exit_code_ means wait_exit has reaped the child. Its pid may belong to another process
  // by then and must not be signalled.
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  // A race the agent reported fails the test that ran it, even a test that never reads
  // the agent's standard error.
  const std::string log = stderr_text();
  if (log.find("WARNING: ThreadSanitizer:") != std::string::npos) {
    ADD_FAILURE() << "the agent reported a data race; stderr:\n" << log;
  }
  std::error_code ignored;
  std::filesystem::remove(stderr_file_, ignored);
}

std::optional<std::string> AgentProcess::read_stdout_line(std::chrono::milliseconds timeout) {
  auto line = read_line(stdout_fd_, stdout_buffer_, timeout);
  if (line) transcript_.stdout_line(*line);
  return line;
}

// Must run before socket_path() is of use, since the path is taken from this line's endpoint.
// Without a line the result is a null json and the test is marked failed, but goes on.
nlohmann::json AgentProcess::wait_ready() {
  auto line = read_stdout_line();
  if (!line) {
    ADD_FAILURE() << "agent wrote no ready line; stderr:\n" << stderr_text();
    return nullptr;
  }
  auto message = nlohmann::json::parse(*line);
  EXPECT_EQ(message.value("event", ""), "ready") << *line;
  socket_path_ = message["data"].value("endpoint", "");
  return message["data"];
}

// A normal exit gives 0 to 255, death by signal the negated signal, so SIGKILL gives -9. After a
// time-out the call can be repeated.
std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string AgentProcess::stderr_text() const {
  return read_file(stderr_file_);
}

// Reads the whole file on each round and looks once before checking the clock, so a zero time-out
// still makes one check.
bool AgentProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (stderr_text().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Output is drained before waiting for the exit, or a child with much to say would block on a full
// pipe. The time-out holds for each line and again for the exit; -1000 means the agent had not
// exited.
RunResult run_agent(const AgentLaunch& launch, std::chrono::milliseconds timeout) {
  AgentProcess agent(launch);
  std::string out;
  while (auto line = agent.read_stdout_line(timeout)) out += *line + "\n";
  auto code = agent.wait_exit(timeout);
  return RunResult{code.value_or(-1000), out, agent.stderr_text()};
}

}  // namespace qvrn::test

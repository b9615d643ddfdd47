/*
 * Launches the agent as a detached background process and learns from one line of JSON on its
 * standard output whether it came up. start_agent prepares the program, arguments, log path and
 * filtered environment before it forks, so the child has little left to do but wire descriptors
 * and exec. A pipe joins the two sides: the agent writes its first line there, and the parent
 * waits for it up to READY_TIMEOUT, then turns it into a StartedAgent or an error text.
 */
#include "agent_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "endpoint/agent_folders.hpp"
#include "endpoint/socket_path.hpp"
#include "platform/os_error.hpp"
#include "token_variables.hpp"

extern char** environ;

namespace qvrnctl {
namespace {

namespace fs = std::filesystem;
constexpr auto READY_TIMEOUT = std::chrono::seconds(15);
constexpr std::string_view AGENT_PROGRAM = "qvrn-agent";
constexpr std::string_view LOG_FILE = "agent.log";

std::string agent_binary(const StartOptions& options) {
  if (options.binary) return *options.binary;
  std::error_code ec;
  // The link resolves to the real file of this program, so /opt/q/qvrnctl leads to
  // /opt/q/qvrn-agent. A failure lands in `ec` instead of throwing and leaves the PATH search.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path sibling = self.parent_path() / AGENT_PROGRAM;
    if (::access(sibling.c_str(), X_OK) == 0) return sibling.string();
  }
  return std::string(AGENT_PROGRAM);  // found on PATH by execvp
}

// This process's environment without the variables that may carry tokens. The agent gets
// its tokens over the socket only: a process's environment stays readable (ps, /proc) for
// its whole life.
std::vector<char*> environment_without_tokens() {
  std::vector<char*> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool carries_token = std::ranges::any_of(TOKEN_VARIABLES, [&](std::string_view name) {
      // The '=' must follow at once: a listed name FOO drops "FOO=1" but keeps "FOO_BAR=1".
      return text.starts_with(name) && text.substr(name.size()).starts_with('=');
    });
    if (!carries_token) kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
}

// The first line the child writes on `fd`, or nullopt at end of output or time-out.
std::optional<std::string> first_line(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + READY_TIMEOUT;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return std::nullopt;
    pollfd watch{fd, POLLIN, 0};
    // A time-out or an interrupted poll just goes round again; the deadline check above ends the
    // wait.
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::expected<std::string, std::string> agent_socket_path(
    const std::optional<std::string>& instance) {
  return qvrn::choose_socket_path(qvrn::home_folder(), ::getuid(), instance);
}

std::expected<StartedAgent, std::string> start_agent(const StartOptions& options) {
  const std::optional<std::string> data =
      options.data_dir ? options.data_dir : qvrn::default_data_dir(options.instance);
  // Stays /dev/null when there is no data folder or it cannot be created, so logging trouble does
  // not stop the start.
  std::string log_path = "/dev/null";
  if (data) {
    std::error_code ec;
    fs::create_directories(*data, ec);
    if (!ec) log_path = (fs::path(*data) / LOG_FILE).string();
  }
  std::vector<std::string> args{agent_binary(options)};
  if (options.instance) args.insert(args.end(), {"--instance", *options.instance});
  if (options.data_dir) args.insert(args.end(), {"--data-dir", *options.data_dir});
  // These pointers lead into the strings of `args`, so `args` must not change from here until
  // exec.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> environment = environment_without_tokens();

  int out[2];
  // Close-on-exec keeps both pipe ends and the log descriptor out of the agent; the dup2 copies at
  // 0, 1 and 2 lack the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(qvrn::last_os_error_text());
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t first = ::fork();
  if (first < 0) return std::unexpected(qvrn::last_os_error_text());
  if (first == 0) {
    // Own session, grandchild of nobody: Ctrl-C in this terminal never reaches the agent,
    // and no zombie is left behind when qvrnctl exits.
    ::setsid();
    // The middle process exits at once, also when this second fork fails. Then nobody holds the
    // write end any more and the parent reads end of output.
    if (::fork() != 0) ::_exit(0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(log_fd >= 0 ? log_fd : null_fd, 2);
    // A blocked signal mask and ignored signals pass through exec, so both are reset or the agent
    // could miss SIGINT and SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // execvp hands `environ` to the new program, so replacing it here is what applies the filter.
    environ = environment.data();
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (log_fd >= 0) ::close(log_fd);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // End of output can be seen because the parent closed its own copy of the write end first;
  // otherwise a failed exec would cost the whole time-out.
  auto line = first_line(out[0]);
  ::close(out[0]);
  if (!line) {
    return std::unexpected(fmt::format("{} did not start (its log: {})", args.front(), log_path));
  }
  // With exceptions off, text that is not JSON gives a non-object, which leaves `event` empty and
  // ends in the "said" error below.
  const auto message = nlohmann::json::parse(*line, nullptr, false);
  const auto event = message.is_object() ? message.value("event", "") : "";
  const auto payload = message.is_object() ? message.value("data", nlohmann::json::object())
                                           : nlohmann::json::object();
  if ((event != "ready" && event != "alreadyRunning") || !payload.is_object()) {
    return std::unexpected(fmt::format("{} said {} (its log: {})", args.front(), *line, log_path));
  }
  StartedAgent started;
  started.endpoint = payload.value("endpoint", "");
  started.pid = payload.value("pid", 0L);
  started.log_path = log_path;
  started.already_running = event == "alreadyRunning";
  return started;
}

}  // namespace qvrnctl

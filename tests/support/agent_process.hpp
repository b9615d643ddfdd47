// The real qvrn-agent binary as a child process of a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/protocol_transcript.hpp"

namespace qvrn::test {

struct AgentLaunch {
  std::vector<std::string> args;
  // Environment overrides on top of a minimal environment (PATH only). HOME is not
  // inherited: give it here, or give it as std::nullopt to leave it unset.
  std::map<std::string, std::optional<std::string>> env;
  // Run the binary through this prefix (for example {"setpriv", "--reuid=65534", ...}).
  std::vector<std::string> prefix;
};

class AgentProcess {
 public:
  // Starts the binary; standard output is a pipe, standard error goes to a file.
  explicit AgentProcess(const AgentLaunch& launch);
  ~AgentProcess();  // kills the process if it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The next line of standard output (without "\n"), or nullopt at end of output or time-out.
  std::optional<std::string> read_stdout_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads the `ready` line and returns its data; fails the test when it does not come.
  nlohmann::json wait_ready();

  // The exit code, or nullopt when the process did not exit in time (or died by a signal:
  // then -signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string stderr_text() const;
  // Polls standard error until it contains `text`.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  pid_t pid() const { return pid_; }
  const std::string& socket_path() const { return socket_path_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_buffer_;
  std::filesystem::path stderr_file_;
  std::string socket_path_;
  std::optional<int> exit_code_;
  ProtocolTranscript transcript_;  // the event lines of standard output
};

// The path of the binary under test.
std::string agent_binary();

// Runs the binary to completion and returns {exit code, stdout, stderr}.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};
RunResult run_agent(const AgentLaunch& launch,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qvrn::test

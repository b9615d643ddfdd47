// qvrnctl as a child process of a test, and readers of what it prints.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvrn::test {

// Environment variables, name -> value.
using Env = std::map<std::string, std::string>;

struct CtlResult {
  int code = -1000;
  std::string out;  // with a pseudo-terminal: everything the terminal showed
  std::string err;
};

// qvrnctl as a child process: standard input from `input`, outputs read as they come, or
// all of it on one pseudo-terminal of the given size. Its environment is `env` over a
// plain PATH (and the sanitizers' options, when set). A child still running when the Ctl
// goes is killed.
class Ctl {
 public:
  Ctl(const std::vector<std::string>& args, const Env& env, const std::string& input = "",
      std::optional<winsize> terminal = std::nullopt);
  ~Ctl();

  void interrupt();

  // True once standard output (or the terminal) showed `text`.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Reads the outputs to their end and waits for the exit, within `timeout`.
  CtlResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  CtlResult result_;
};

// The JSON lines of `text`; a line that is not a JSON object fails the test.
std::vector<nlohmann::json> json_lines(const std::string& text);

// An event of `name` among `lines` whose data has `key` = `value`.
bool has_event(const std::vector<nlohmann::json>& lines, const std::string& name,
               const std::string& key, const nlohmann::json& value);

}  // namespace qvrn::test

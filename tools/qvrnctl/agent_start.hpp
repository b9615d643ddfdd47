// Where the agent listens, and starting one in the background when none does.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace qvrnctl {

// The socket path the agent of `instance` uses, found by the agent's own rules (home folder,
// run folder, the short fallback under /tmp). Nothing is created.
std::expected<std::string, std::string> agent_socket_path(
    const std::optional<std::string>& instance);

struct StartOptions {
  std::optional<std::string> instance;
  std::optional<std::string> data_dir;  // absolute; the agent's default when absent
  std::optional<std::string> binary;    // else qvrn-agent next to qvrnctl, else on PATH
};

struct StartedAgent {
  std::string endpoint;
  long pid = 0;          // 0 when another agent answered first
  std::string log_path;  // where the new agent's log goes
  bool already_running = false;
};

// Starts qvrn-agent detached from this terminal (its own session, standard error appended
// to agent.log in its data folder) and waits for its ready line. An agent that another
// client started meanwhile counts as started.
std::expected<StartedAgent, std::string> start_agent(const StartOptions& options);

}  // namespace qvrnctl

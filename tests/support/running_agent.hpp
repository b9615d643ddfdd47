// An agent started in a fresh temporary HOME and waited for until it is ready.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/agent_process.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"

namespace qvrn::test {

class RunningAgent {
 public:
  explicit RunningAgent(std::vector<std::string> args = {});
  // The same with environment overrides and a prefix; HOME is the fresh folder unless
  // `launch` sets it.
  explicit RunningAgent(AgentLaunch launch);

  AgentProcess& process() { return *process_; }
  const std::string& socket_path() const { return process_->socket_path(); }
  const TempDir& home() const { return home_; }

  // A connected client that has said hello.
  std::unique_ptr<ProtocolClient> greeted_client();

 private:
  TempDir home_;
  std::unique_ptr<AgentProcess> process_;
};

}  // namespace qvrn::test

/*
 * Launches the agent and waits for it inside the constructor, so greeted_client() can only run
 * after that wait.
 */
#include "support/running_agent.hpp"

namespace qvrn::test {

RunningAgent::RunningAgent(std::vector<std::string> args)
    : RunningAgent(AgentLaunch{std::move(args), {}, {}}) {}

RunningAgent::RunningAgent(AgentLaunch launch) {
  launch.env.try_emplace("HOME", home_.str());
  // Members are destroyed in reverse order, so the process object goes before its home folder.
  process_ = std::make_unique<AgentProcess>(launch);
  process_->wait_ready();
}

std::unique_ptr<ProtocolClient> RunningAgent::greeted_client() {
  auto client = std::make_unique<ProtocolClient>(socket_path());
  client->hello();
  return client;
}

}  // namespace qvrn::test

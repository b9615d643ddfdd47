// Turns one accepted request into exactly one response line, on the io thread, without
// suspending. startUploads take their own road (server/start_upload_batch.hpp).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "server/agent_state.hpp"
#include "server/method_table.hpp"

namespace qvrn {

struct DispatchResult {
  std::string line;
  // Set by shutdown: the connection stops reading after this reply.
  bool stop_after_reply = false;
};

DispatchResult dispatch(const Request& request, AgentState& state);

nlohmann::json hello_result();
nlohmann::json status_result(const AgentState& state);

}  // namespace qvrn

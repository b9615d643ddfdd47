// Turns one accepted request into exactly one response line. Runs on the io thread;
// dispatch never suspends, and dispatch_start_uploads suspends only while journal headers
// are written on blocking threads.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "server/agent_state.hpp"
#include "server/method_table.hpp"

namespace qvrn {

struct DispatchResult {
  std::string line;
  // Set by shutdown: the connection stops reading after this reply.
  bool stop_after_reply = false;
};

// Any request but a startUpload (refused as "internal"): those go to dispatch_start_uploads.
DispatchResult dispatch(const Request& request, AgentState& state);

// startUpload requests, which may be handled as one batch.
bool is_start_upload(const Request& request);
// Requests whose answer reads nothing a startUpload changes (hello, status): they need not
// wait while a batch of startUploads is being answered.
bool reads_no_upload_state(const Request& request);
// Answers startUpload requests received one after another as UploadManager::start_uploads
// does: one response line each, in their order.
asio::awaitable<std::vector<std::string>> dispatch_start_uploads(std::vector<Request> requests,
                                                                 AgentState& state);

nlohmann::json hello_result();
nlohmann::json status_result(const AgentState& state);

}  // namespace qvrn

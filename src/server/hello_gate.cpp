/*
 * Decides from one per-connection flag whether a request may run; a returned line is the answer to
 * send in its place.
 */
#include "server/hello_gate.hpp"

#include <variant>

#include "log/log.hpp"
#include "protocol/envelope.hpp"
#include "text/utf8.hpp"

namespace qvrn {

std::optional<std::string> HelloGate::refusal(const IncomingRequest& request) {
  const auto* answered_at_once = std::get_if<Request>(&request);
  // An IncomingRequest holding anything but a Request leaves hello null and falls to the open_
  // test.
  const auto* hello =
      answered_at_once ? std::get_if<HelloRequest>(&answered_at_once->method) : nullptr;
  if (hello != nullptr) {
    open_ = true;
    log_line("hello from " + strip_control_characters(hello->client) + " " +
             strip_control_characters(hello->client_version));
    return std::nullopt;
  }
  if (open_) return std::nullopt;
  return error_response_line(request_id(request), ErrorCode::HelloRequired, "send hello first");
}

}  // namespace qvrn

// Reaching the agent, and turning what went wrong into a message and an exit code.
#include <fmt/format.h>

#include "agent_start.hpp"
#include "commands.hpp"
#include "protocol/error_code.hpp"

namespace qvrnctl {

void complain(const std::string& message) {
  fmt::print(stderr, "qvrnctl: {}\n", message);
  std::fflush(stderr);
}

void out(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

ExitCode link_failed(const LinkError& error) {
  if (error.kind == LinkFailure::Interrupted) return ExitCode::Interrupted;
  complain(error.message);
  return ExitCode::AgentUnreachable;
}

// Invalid parameters count as a usage mistake by the caller; every other refusal maps to
// TransferFailed.
ExitCode refused(const Reply& reply, const std::string& what) {
  complain(fmt::format("{}: {} ({})", what, reply.error_message(), reply.error_code()));
  return reply.error_code() == qvrn::error_code_text(qvrn::ErrorCode::InvalidParams)
             ? ExitCode::Usage
             : ExitCode::TransferFailed;
}

std::expected<AgentLink, ExitCode> connect(const Context& context) {
  auto path = agent_socket_path(context.instance);
  if (!path) {
    complain(path.error());
    return std::unexpected(ExitCode::AgentUnreachable);
  }
  auto link = AgentLink::open(*path);
  // Other link failures, such as an interrupt, do not start an agent.
  if (!link && link.error().kind == LinkFailure::Unreachable && context.start) {
    auto started = start_agent({context.instance, context.data_dir, context.agent_binary});
    if (!started) {
      complain(started.error());
      return std::unexpected(ExitCode::AgentUnreachable);
    }
    // start_agent returns after the agent has reported itself, so a single new attempt on the same
    // path is enough and there is no retry loop.
    link = AgentLink::open(*path);
  }
  if (!link) {
    const ExitCode code = link_failed(link.error());
    // The hint follows the reason already printed by link_failed, and is left out with --start,
    // where the advice was already taken.
    if (link.error().kind == LinkFailure::Unreachable && !context.start) {
      complain("start one with `qvrnctl agent`, or add --start");
    }
    return std::unexpected(code);
  }
  return std::move(*link);
}

}  // namespace qvrnctl

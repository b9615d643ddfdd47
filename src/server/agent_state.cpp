/*
 * Builds the shared state in dependency order and gives the upload side its view of the session.
 * Uploads get two functions rather than credentials, so each call reads the slot as it is then.
 * ShutdownSignal carries one reason from whoever fires first to the coroutine waiting in serve.
 */
#include "server/agent_state.hpp"

namespace qvrn {
namespace {

// The session as the upload side takes it, afresh for every call.
SessionSource upload_session_source(const SessionSlot& slot) {
  // Captures the slot by reference, so the slot must outlive the function. A failure passes on
  // just its message, and an absent device id becomes an empty string.
  return [&slot]() -> std::expected<SessionCredentials, std::string> {
    auto credentials = slot.credentials();
    if (!credentials) return std::unexpected(credentials.error().message);
    return SessionCredentials{
        {credentials->access_token, credentials->api_origin, credentials->device_id.value_or("")},
        credentials->user_id};
  };
}

SessionOwnerSource upload_session_owner(const SessionSlot& slot) {
  return [&slot]() -> std::optional<SessionOwner> {
    auto user = slot.user_id();
    if (!user) return std::nullopt;
    return SessionOwner{std::move(*user)};
  };
}

}  // namespace

std::string_view shutdown_reason_text(ShutdownReason reason) {
  switch (reason) {
    case ShutdownReason::ShutdownRequested:
      return "shutdown requested";
    case ShutdownReason::ParentExited:
      return "parent exited";
    case ShutdownReason::TerminateSignal:
      return "SIGTERM";
    case ShutdownReason::InterruptSignal:
      return "SIGINT";
    case ShutdownReason::HangUpSignal:
      return "SIGHUP";
  }
  return "shutdown requested";
}

void ShutdownSignal::fire(ShutdownReason reason) {
  if (fired_.is_set()) return;
  // Stored before the set, so the woken waiter reads it; SIGTERM followed by the parent's exit
  // still gives TerminateSignal.
  reason_ = reason;
  fired_.set();
}

asio::awaitable<ShutdownReason> ShutdownSignal::wait() {
  co_await fired_.wait();
  co_return reason_;
}

// Members initialise in the order the struct declares them: session, though not listed here,
// exists before uploads refers to it, and uploads tests the member data_dir because the parameter
// has been moved from by then.
AgentState::AgentState(asio::io_context& io, std::optional<std::string> data_dir_)
    : shutdown(io.get_executor()),
      event_hub(std::make_shared<EventHub>(io.get_executor())),
      events(event_hub),
      limits(std::make_shared<BandwidthLimits>()),
      network(Connectivity::create(events)),
      downloads(std::make_shared<DownloadManager>(events, limits, network)),
      data_dir(std::move(data_dir_)),
      uploads(UploadManager::create(
          io.get_executor(),
          UploadManagerConfig{
              data_dir ? std::optional<std::filesystem::path>(*data_dir) : std::nullopt,
              upload_session_source(session), upload_session_owner(session), events, network,
              limits})),
      started_at(std::chrono::steady_clock::now()),
      dispatch_gate(io.get_executor()) {}

}  // namespace qvrn

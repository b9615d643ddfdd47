/*
 * Visits a request's method variant to pick its handler, runs that against the shared AgentState
 * and wraps the resulting JSON in a response line with the request's id. Upload and download
 * handlers can fail, and their error then becomes the response. Session changes and shutdown emit
 * their event before the response line is built. Shutdown is only flagged on the result, and the
 * caller has to act on it.
 */
#include "server/dispatch.hpp"

#include <unistd.h>

#include <limits>

#include "log/log.hpp"
#include "protocol/envelope.hpp"
#include "version.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

std::uint64_t uptime_ms(const AgentState& state) {
  const auto elapsed = std::chrono::steady_clock::now() - state.started_at;
  // A negative span would become a huge number in the unsigned cast below, so it counts as zero.
  // The conversion truncates: 1999 microseconds give 1.
  if (elapsed.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

// What pausing or resuming every transfer touched: one entry per upload and per download
// job.
json transfers_touched(AgentState& state, bool pausing) {
  json uploads = pausing ? state.uploads->pause_all() : state.uploads->resume_all();
  json downloads =
      pausing ? state.downloads->pause_all_running() : state.downloads->resume_all_paused();
  return {{"uploads", std::move(uploads)}, {"downloads", std::move(downloads)}};
}

// A direction changes only when its field is present, so a request with just upload_bytes_per_sec
// leaves the download rate alone. The reply is built from the limits object after the changes.
json set_bandwidth_limit(const SetBandwidthLimitRequest& request, AgentState& state) {
  if (request.upload_bytes_per_sec) state.limits->upload.set_rate(*request.upload_bytes_per_sec);
  if (request.download_bytes_per_sec) {
    state.limits->download.set_rate(*request.download_bytes_per_sec);
  }
  json result = limits_json(*state.limits);
  log_line("bandwidth limits now " + result.dump());
  return result;
}

json set_session(const SetSessionRequest& request, AgentState& state) {
  log_line("session set for " + request.session.api_origin);
  json summary = state.session.set(request.session);
  state.events.emit("sessionChanged", summary);
  return summary;
}

json clear_session(AgentState& state) {
  // Pausing comes first, while the session is still set; the reverse order would clear it under
  // transfers that are still running.
  json touched = transfers_touched(state, true);
  const bool cleared = state.session.clear();
  log_line("session cleared (" + std::to_string(touched["uploads"].size()) + " uploads, " +
           std::to_string(touched["downloads"].size()) + " downloads paused)");
  state.events.emit("sessionChanged", nullptr);
  touched["cleared"] = cleared;
  return touched;
}

json transfer_control(const TransferControlRequest& request, AgentState& state) {
  if (const auto* limit = std::get_if<SetBandwidthLimitRequest>(&request)) {
    return set_bandwidth_limit(*limit, state);
  }
  // Every alternative other than a bandwidth limit or PauseAllRequest resumes transfers, so a
  // newly added one needs its own branch above.
  return transfers_touched(state, std::holds_alternative<PauseAllRequest>(request));
}

}  // namespace

json hello_result() {
  // The capability list becomes a JSON array because its elements are plain strings, while the
  // outer list of key and value pairs becomes an object.
  return {{"agentVersion", AGENT_VERSION},
          {"protocolVersion", PROTOCOL_VERSION},
          {"capabilities",
           {"session", "status", "upload", "download", "transferControl", "clearSession",
            "uploadSession", "keepName"}},
          {"pid", ::getpid()}};
}

// The connection count includes the client that asks, since accept_loop counts a connection before
// starting its task.
json status_result(const AgentState& state) {
  return {{"state", "ready"},
          {"agentVersion", AGENT_VERSION},
          {"pid", ::getpid()},
          {"uptimeMs", uptime_ms(state)},
          {"connections", state.connected_clients.load()},
          {"session", state.session.summary()},
          {"downloadsRunning", state.downloads->count_running()},
          {"bandwidth", limits_json(*state.limits)},
          {"network", state.network->is_online() ? "online" : "offline"}};
}

DispatchResult dispatch(const Request& request, AgentState& state) {
  const auto ok = [&](json result) {
    return DispatchResult{ok_response_line(request.id, std::move(result))};
  };
  return std::visit(
      [&](const auto& method) -> DispatchResult {
        using M = std::decay_t<decltype(method)>;
        if constexpr (std::is_same_v<M, HelloRequest>) {
          return ok(hello_result());
        } else if constexpr (std::is_same_v<M, StatusRequest>) {
          return ok(status_result(state));
        } else if constexpr (std::is_same_v<M, ShutdownRequest>) {
          state.events.emit("shuttingDown", {{"reason", "request"}});
          // The second value is stop_after_reply. It ends the connection's read loop, after which
          // run_connection fires the shutdown signal.
          return {ok_response_line(request.id, {{"stopping", true}}), true};
        } else if constexpr (std::is_same_v<M, SetSessionRequest>) {
          return ok(set_session(method, state));
        } else if constexpr (std::is_same_v<M, ClearSessionRequest>) {
          return ok(clear_session(state));
        } else if constexpr (std::is_same_v<M, UploadRequest>) {
          auto answer = handle_upload_request(*state.uploads, method);
          if (!answer) {
            return {error_response_line(request.id, answer.error().code, answer.error().message)};
          }
          return ok(std::move(*answer));
        } else if constexpr (std::is_same_v<M, DownloadRequest>) {
          auto result = state.downloads->handle(method);
          if (!result) {
            return {error_response_line(request.id, result.error().code, result.error().message)};
          }
          return ok(std::move(*result));
        } else {
          // A request type added to the variant without a branch above fails the build here
          // instead of being handled as a transfer control.
          static_assert(std::is_same_v<M, TransferControlRequest>);
          return ok(transfer_control(method, state));
        }
      },
      request.method);
}

}  // namespace qvrn
